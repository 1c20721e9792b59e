// Placeholder until this part is written.
#include "platform.h"
void plat_signals_install(void (*)()) {}
uint32_t plat_break_count() { return 0; }
bool plat_hangup_seen() { return false; }
