// Placeholder until this part is written.
#include "platform.h"
#include <ctime>
int32_t plat_time() { return (int32_t)time(nullptr); }
void plat_clock_set_offset(int32_t) {}
uint32_t plat_ticks() { return 0; }
void plat_sleep_until_next_tick() {}
void plat_sleep_ms(int) {}
