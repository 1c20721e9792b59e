// Placeholder until this part is written.
#include "dkit.h"
static char name_buf[26] = "UNKNOWN USER";
char* username(int16_t) { return name_buf; }
int16_t usernumber(const char*) { return 0; }
