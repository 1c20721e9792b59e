// Placeholder until this part is written.
#include "dkit.h"
void printfile(char*) {}
char* format_thousands(uint32_t, char* d) { d[0] = 0; return d; }
