// Placeholder until this part is written.
#include "platform.h"
#include <unistd.h>
int plat_open(const char*, int, PlatShare, PlatError* e) { if (e) *e = PLAT_OTHER_ERROR; return -1; }
int plat_remove(const char*) { return -1; }
bool plat_find_file(const char*, int32_t*) { return false; }
int32_t plat_file_size(int) { return -1; }
size_t plat_read_full(int, void*, size_t) { return 0; }
size_t plat_write_full(int, const void*, size_t) { return 0; }
PlatFile& PlatFile::operator=(PlatFile&& o) noexcept { if (this != &o) { close(); fd = o.fd; o.fd = -1; } return *this; }
void PlatFile::close() { if (fd >= 0) ::close(fd); fd = -1; }
bool plat_text_read_line(PlatTextReader*, char*, int) { return false; }
bool plat_text_write(int, const char*, size_t) { return false; }
bool plat_lock_region(int, int64_t, int64_t) { return false; }
bool plat_unlock_region(int, int64_t, int64_t) { return false; }
