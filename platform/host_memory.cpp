// Placeholder until this part is written.
#include "platform.h"
uint8_t plat_peek_host(uint16_t, uint16_t) { return 0x80; }
