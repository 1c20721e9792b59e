// The kit's file operations for doors: the platform's, under the kit's names and types, so that a
// door needs no header but the kit's.
#include <cerrno>
#include <cstring>

#include "kit_errors.h"
#include "kit_state.h"
#include "plat_internal.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

// Leaves the reason of a failed file operation, with the system's text, and passes ok on.
bool noted(bool ok, ErrorCode code, const char* what) {
    if (!ok) set_error(code, "%s failed: %s", what, plat_error_text(PLAT_OTHER_ERROR, errno));
    return ok;
}

} // namespace

bool File::close() {
    PlatFile owned(fd);
    fd = -1;
    return noted(owned.close(), ERROR_WRITE_FAILED, "close");
}

size_t read_at(int fd, int64_t offset, void* buf, size_t count) {
    return plat_read_at(fd, offset, buf, count);
}

int64_t read_upto(int fd, int64_t offset, void* buf, size_t count) {
    int64_t got = plat_read_upto(fd, offset, buf, count);
    noted(got >= 0, ERROR_READ_FAILED, "read");
    return got;
}

size_t write_at(int fd, int64_t offset, const void* buf, size_t count) {
    if (kit_files_closed()) return 0; // the session has ended: no file changes
    size_t done = plat_write_at(fd, offset, buf, count);
    noted(done == count, ERROR_WRITE_FAILED, "write");
    return done;
}

size_t write_full(int fd, const void* buf, size_t count) {
    if (kit_files_closed()) return 0; // the session has ended: no file changes
    size_t done = plat_write_full(fd, buf, count);
    noted(done == count, ERROR_WRITE_FAILED, "write");
    return done;
}

bool write_text(int fd, const char* text, size_t len) {
    if (kit_files_closed()) return false; // the session has ended: no file changes
    return noted(plat_text_write(fd, text, len), ERROR_WRITE_FAILED, "write");
}

bool truncate_file(int fd, int64_t length) {
    if (kit_files_closed()) return false; // the session has ended: no file changes
    return noted(plat_truncate(fd, length), ERROR_WRITE_FAILED, "truncate");
}

int32_t file_size(int fd) {
    return plat_file_size(fd);
}

bool sync_file(int fd) {
    return noted(plat_sync_file(fd), ERROR_WRITE_FAILED, "flush");
}

bool sync_data(int fd) {
    return noted(plat_sync_data(fd), ERROR_WRITE_FAILED, "flush");
}

bool sync_dir(const char* dir) {
    return noted(plat_sync_dir(dir), ERROR_WRITE_FAILED, "directory flush");
}

bool rename_file(const char* from, const char* to) {
    if (kit_files_closed()) return false; // the session has ended: no file changes
    return noted(plat_rename(from, to), ERROR_OTHER, "rename");
}

bool file_identity(int fd, FileIdentity* id) {
    PlatIdentity p;
    if (!noted(plat_file_identity(fd, &p), ERROR_READ_FAILED, "identity")) return false;
    id->ino = p.ino;
    id->birth = p.birth;
    id->size = p.size;
    id->links = p.links;
    return true;
}

bool opened_identity(int fd, FileIdentity* id) {
    PlatIdentity p;
    if (!plat_opened_identity(fd, &p)) return false;
    id->ino = p.ino;
    id->birth = p.birth;
    id->size = p.size;
    id->links = p.links;
    return true;
}

uint32_t random32() {
    return plat_random32();
}

bool list_dir(const char* dir, bool (*each)(const char* name, void* context), void* context) {
    char path[PLAT_PATH_MAX];
    if (!plat_map_path(dir, path, sizeof path)) {
        set_error(ERROR_OTHER, "directory listing failed: path too long");
        return false;
    }
    PlatDirReader reader(path);
    while (const char* name = reader.next()) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (!each(name, context)) return true;
    }
    return noted(!reader.failed, ERROR_READ_FAILED, "directory listing");
}

int own_create(const char* dir, const char* name) {
    if (kit_files_closed()) return -1; // the session has ended: no file changes
    int fd = plat_own_create(dir, name);
    noted(fd >= 0, ERROR_OTHER, "create");
    return fd;
}

int own_open(const char* dir, const char* name, bool* created, int64_t* size) {
    if (kit_files_closed()) return -1; // the session has ended: no file changes
    int fd = plat_own_open(dir, name, created, size);
    noted(fd >= 0, ERROR_OTHER, "open");
    return fd;
}

bool hold_file(int fd) {
    return noted(plat_lock_own(fd), ERROR_HELD, "lock");
}

bool file_lost(int fd) {
    return plat_lost(fd);
}

void lose_file(int fd) {
    plat_mark_lost(fd);
}

bool prove_hold(int fd) {
    return noted(plat_prove_hold(fd), ERROR_WRITE_FAILED, "hold");
}

bool proved_within(int fd, int32_t ms) {
    return plat_proved_within(fd, ms);
}

int own_lookup(const char* dir, const char* name, uint64_t* ino) {
    return plat_own_lookup(dir, name, ino);
}

int own_stat(const char* dir, const char* name, OwnStat* st) {
    PlatOwnStat p;
    int found = plat_own_stat(dir, name, &p);
    st->kind = (uint8_t)p.kind;
    st->ino = p.ino;
    st->nlink = p.nlink;
    st->ctime = p.ctime;
    return found;
}

int own_exists(const char* dir, const char* name) {
    return plat_own_exists(dir, name);
}

int open_dir(const char* dir) {
    int fd = plat_open_dir(dir);
    noted(fd >= 0, ERROR_OTHER, "directory open");
    return fd;
}

bool own_link(const char* dir, const char* from, const char* to) {
    if (kit_files_closed()) return false; // the session has ended: no file changes
    return noted(plat_own_link(dir, from, to), ERROR_OTHER, "link");
}

RenameResult own_rename(const char* dir, const char* from, const char* to) {
    if (kit_files_closed()) return RENAME_FAILED; // the session has ended: no file changes
    switch (plat_own_rename(dir, from, to)) {
    case PLAT_RENAME_DONE:
        return RENAME_DONE;
    case PLAT_RENAME_EXISTS:
        return RENAME_EXISTS;
    case PLAT_RENAME_FAILED:
        break;
    }
    noted(false, ERROR_OTHER, "rename");
    return RENAME_FAILED;
}

bool own_remove(const char* dir, const char* name) {
    if (kit_files_closed()) return false; // the session has ended: no file changes
    return noted(plat_own_remove(dir, name), ERROR_OTHER, "remove");
}

void hold_ending_signals() {
    plat_hold_ending_signals();
}

void release_ending_signals() {
    plat_release_ending_signals();
}

bool ending_signals_held() {
    return plat_ending_signals_held();
}

void process_start() {
    plat_process_start();
}

void console_open() {
    plat_console_open();
}

int read_key_blocking() {
    return line_key_blocking();
}

} // namespace dkit
