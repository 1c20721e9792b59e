// Placeholder until this part is written.
#include "platform.h"
void plat_console_open() {}
void plat_console_close() {}
void plat_console_attach(int, int) {}
void plat_out_write(const char*, size_t) {}
void plat_out_byte(char) {}
void plat_out_flush() {}
bool plat_key_waiting() { return false; }
int plat_read_key() { return -1; }
void plat_wait_for_key(int) {}
int plat_read_key_blocking() { return -1; }
bool plat_line_gone() { return true; }
