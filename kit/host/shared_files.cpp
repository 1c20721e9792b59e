// The kit's file operations for doors: the platform's, under the kit's names and types, so that a
// door needs no header but the kit's.
#include <cstring>

#include "plat_internal.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

bool File::close() {
    PlatFile owned(fd);
    fd = -1;
    return owned.close();
}

size_t read_at(int fd, int64_t offset, void* buf, size_t count) {
    return plat_read_at(fd, offset, buf, count);
}

size_t write_at(int fd, int64_t offset, const void* buf, size_t count) {
    return plat_write_at(fd, offset, buf, count);
}

size_t write_full(int fd, const void* buf, size_t count) {
    return plat_write_full(fd, buf, count);
}

bool write_text(int fd, const char* text, size_t len) {
    return plat_text_write(fd, text, len);
}

bool truncate_file(int fd, int64_t length) {
    return plat_truncate(fd, length);
}

int32_t file_size(int fd) {
    return plat_file_size(fd);
}

bool sync_file(int fd) {
    return plat_sync_file(fd);
}

bool sync_data(int fd) {
    return plat_sync_data(fd);
}

bool sync_dir(const char* dir) {
    return plat_sync_dir(dir);
}

bool rename_file(const char* from, const char* to) {
    return plat_rename(from, to);
}

bool file_identity(int fd, FileIdentity* id) {
    PlatIdentity p;
    if (!plat_file_identity(fd, &p)) return false;
    id->ino = p.ino;
    id->birth = p.birth;
    id->size = p.size;
    return true;
}

uint32_t random32() {
    return plat_random32();
}

bool list_dir(const char* dir, bool (*each)(const char* name, void* context), void* context) {
    char path[PLAT_PATH_MAX];
    if (!plat_map_path(dir, path, sizeof path)) return false;
    PlatDirReader reader(path);
    while (const char* name = reader.next()) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (!each(name, context)) return true;
    }
    return !reader.failed;
}

int own_create(const char* dir, const char* name) {
    return plat_own_create(dir, name);
}

int own_open(const char* dir, const char* name, bool* created, int64_t* size) {
    return plat_own_open(dir, name, created, size);
}

int own_lookup(const char* dir, const char* name, uint64_t* ino) {
    return plat_own_lookup(dir, name, ino);
}

int own_exists(const char* dir, const char* name) {
    return plat_own_exists(dir, name);
}

int open_dir(const char* dir) {
    return plat_open_dir(dir);
}

bool own_link(const char* dir, const char* from, const char* to) {
    return plat_own_link(dir, from, to);
}

RenameResult own_rename(const char* dir, const char* from, const char* to) {
    switch (plat_own_rename(dir, from, to)) {
    case PLAT_RENAME_DONE:
        return RENAME_DONE;
    case PLAT_RENAME_EXISTS:
        return RENAME_EXISTS;
    case PLAT_RENAME_FAILED:
        break;
    }
    return RENAME_FAILED;
}

bool own_remove(const char* dir, const char* name) {
    return plat_own_remove(dir, name);
}

void hold_ending_signals() {
    plat_move_begin();
}

void release_ending_signals() {
    plat_move_end();
}

bool ending_signals_held() {
    return plat_move_under_way();
}

void process_start() {
    plat_process_start();
}

void console_open() {
    plat_console_open();
}

int read_key_blocking() {
    return plat_read_key_blocking();
}

} // namespace dkit
