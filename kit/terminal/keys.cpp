// Placeholder until this part is written.
#include "dkit.h"
uint8_t read_key() { return 0; }
void push_key(uint8_t) {}
uint8_t wait_key(uint16_t) { return 13; }
void check_time_left() {}
void yield_to_multitasker() {}
