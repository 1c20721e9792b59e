// Placeholder until this part is written.
#include "dkit.h"
int nopen(const char*, int) { return -1; }
void timed_wait(uint16_t) {}
