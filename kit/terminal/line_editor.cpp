// Placeholder until this part is written.
#include "dkit.h"
char wrap_carry[81];
int16_t edit_line(char* b, int16_t, uint16_t) { b[0] = 0; return 0; }
void redraw_line(const char*, uint8_t, uint8_t, uint16_t) {}
uint8_t strip_bad_codes(char*) { return 0; }
