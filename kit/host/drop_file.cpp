// Placeholder until this part is written.
#include "dkit.h"
DoorContext door;
void load_drop_file() {}
void check_line() {}
int on_break() { abort_flag = 1; return 1; }
void trim_field(char*) {}
uint32_t parse_hex(const char*) { return 0; }
bool file_exists(const char*) { return false; }
int32_t file_length(const char*) { return -1; }
