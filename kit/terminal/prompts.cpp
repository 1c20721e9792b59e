// Placeholder until this part is written.
#include "dkit.h"
bool ask_yes(const char*) { return false; }
bool ask_no(const char*) { return true; }
int16_t choose_key(char*, int16_t) { return 0; }
int16_t ask_number(int16_t) { return -1; }
