// Placeholder until this part is written.
#include "platform.h"
bool plat_map_path(const char*, char* out, size_t n) { if (n) out[0] = 0; return false; }
