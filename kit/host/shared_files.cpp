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

// A failed file operation: its reason, with the system's text, left in last_error. errno stays
// as the system left it, for a door that looks at it.
Status failed(ErrorCode code, const char* what) {
    // Saved first, because building and storing the message may change errno.
    int saved = errno;
    set_error(code, "%s failed: %s", what, plat_error_text(PLAT_OTHER_ERROR, saved));
    errno = saved;
    return code;
}

// Callers pass the operation itself as ok, so it has run, and errno is still its own, when failed
// reads it. A success leaves last_error as it was: an old reason there says nothing about this
// call.
Status noted(bool ok, ErrorCode code, const char* what) {
    return ok ? Status() : failed(code, what);
}

// The session has ended: no file changes. last_error keeps why it ended.
Status files_closed() {
    // Never a success here: callers come only after kit_files_closed, which requires end_why to be
    // set. set_error is not used, since it would overwrite why the session ended.
    return session_end();
}

} // namespace

Status File::close() {
    // The descriptor moves to the local PlatFile and fd becomes -1 before the close, so even after
    // a failed close this File no longer refers to a number the system may give out again.
    PlatFile owned(fd);
    fd = -1;
    return noted(owned.close(), ERROR_WRITE_FAILED, "close");
}

Status read_at(int fd, int64_t offset, void* buf, size_t count, size_t* done) {
    // The flag tells a failed read from a short one: fewer bytes than count with no error is a
    // success, so callers must look at *done as well as the Status.
    bool error = false;
    *done = plat_read_at(fd, offset, buf, count, &error);
    return noted(!error, ERROR_READ_FAILED, "read");
}

Status read_upto(int fd, int64_t offset, void* buf, size_t count, size_t* done) {
    // Here a negative count is the failure; it becomes 0 in *done so that it never turns into a
    // huge size_t.
    int64_t got = plat_read_upto(fd, offset, buf, count);
    *done = got > 0 ? (size_t)got : 0;
    return noted(got >= 0, ERROR_READ_FAILED, "read");
}

Status write_at(int fd, int64_t offset, const void* buf, size_t count) {
    // The same gate stands before the other operations that change files. It opens again while
    // door_exit runs the door's at_end hook, so the hook can still clean up.
    if (kit_files_closed()) return files_closed();
    // Anything short of count is a failure, though part of the data may already be in the file.
    return noted(plat_write_at(fd, offset, buf, count) == count, ERROR_WRITE_FAILED, "write");
}

Status write_full(int fd, const void* buf, size_t count) {
    if (kit_files_closed()) return files_closed();
    return noted(plat_write_full(fd, buf, count) == count, ERROR_WRITE_FAILED, "write");
}

Status write_text(int fd, const char* text, size_t len) {
    if (kit_files_closed()) return files_closed();
    return noted(plat_text_write(fd, text, len), ERROR_WRITE_FAILED, "write");
}

Status truncate_file(int fd, int64_t length) {
    if (kit_files_closed()) return files_closed();
    return noted(plat_truncate(fd, length), ERROR_WRITE_FAILED, "truncate");
}

Status file_size(int fd, int32_t* size) {
    *size = plat_file_size(fd);
    // After a failure *size holds the negative result, so check the Status before using it as a
    // length.
    return noted(*size >= 0, ERROR_READ_FAILED, "size");
}

Status sync_file(int fd) {
    // No kit_files_closed gate on the flushes: they add no new data, and what was written before
    // the session ended can still be flushed.
    return noted(plat_sync_file(fd), ERROR_WRITE_FAILED, "flush");
}

Status sync_data(int fd) {
    return noted(plat_sync_data(fd), ERROR_WRITE_FAILED, "flush");
}

Status sync_dir(const char* dir) {
    return noted(plat_sync_dir(dir), ERROR_WRITE_FAILED, "directory flush");
}

Status rename_file(const char* from, const char* to) {
    if (kit_files_closed()) return files_closed();
    return noted(plat_rename(from, to), ERROR_OTHER, "rename");
}

namespace {

void identity_of(const PlatIdentity& p, FileIdentity* id) {
    id->ino = p.ino;
    id->birth = p.birth;
    id->size = p.size;
    id->links = p.links;
}

} // namespace

Status file_identity(int fd, FileIdentity* id) {
    PlatIdentity p;
    // On failure *id is not touched.
    if (!plat_file_identity(fd, &p)) return failed(ERROR_READ_FAILED, "identity");
    identity_of(p, id);
    return {};
}

Status opened_identity(int fd, FileIdentity* id) {
    PlatIdentity p;
    // Sets its own message instead of calling failed, which would add the system's text for
    // whatever errno happens to hold.
    if (!plat_opened_identity(fd, &p)) {
        set_error(ERROR_OTHER, "no identity was noted when the file was opened");
        return ERROR_OTHER;
    }
    identity_of(p, id);
    return {};
}

uint32_t random32() {
    return plat_random32();
}

Status list_dir(const char* dir, bool (*each)(const char* name, void* context), void* context) {
    char path[PLAT_PATH_MAX];
    if (!plat_map_path(dir, path, sizeof path)) {
        set_error(ERROR_OTHER, "directory listing failed: path too long");
        return ERROR_OTHER;
    }
    PlatDirReader reader(path);
    while (const char* name = reader.next()) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // A callback that returns false stops the listing, and that counts as success; the caller
        // must remember for itself that it stopped early.
        if (!each(name, context)) return {};
    }
    // next returns null at the end and on an error alike; only reader.failed tells a complete
    // listing from a broken one.
    return noted(!reader.failed, ERROR_READ_FAILED, "directory listing");
}

Status list_open_dir(int fd, bool (*each)(const char* name, void* context), void* context) {
    PlatDirReader reader(fd, true);
    while (const char* name = reader.next()) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (!each(name, context)) return {};
    }
    return noted(!reader.failed, ERROR_READ_FAILED, "directory listing");
}

Status own_create(const char* dir, const char* name, int* fd) {
    *fd = -1;
    if (kit_files_closed()) return files_closed();
    *fd = plat_own_create(dir, name);
    if (*fd >= 0) return {};
    // A name already taken gets its own code, so a caller can try another name without reading
    // errno.
    return failed(errno == EEXIST ? ERROR_EXISTS : ERROR_OTHER, "create");
}

Status own_open(const char* dir, const char* name, int* fd, bool* created, int64_t* size) {
    *fd = -1;
    // Gated like a write, because this open may create the file.
    if (kit_files_closed()) return files_closed();
    *fd = plat_own_open(dir, name, created, size);
    return noted(*fd >= 0, ERROR_OTHER, "open");
}

Status hold_file(int fd) {
    // Whatever the system's reason, the code is ERROR_HELD; the message carries the system's text.
    return noted(plat_lock_own(fd), ERROR_HELD, "lock");
}

bool file_lost(int fd) {
    return plat_lost(fd);
}

void lose_file(int fd) {
    plat_mark_lost(fd);
}

Status prove_hold(int fd) {
    return noted(plat_prove_hold(fd), ERROR_WRITE_FAILED, "hold");
}

bool proved_within(int fd, int32_t ms) {
    return plat_proved_within(fd, ms);
}

Status own_lookup(const char* dir, const char* name, OwnKind* kind, uint64_t* ino) {
    int found = plat_own_lookup(dir, name, ino);
    *kind = found == 1 ? OWN_FILE : found == 2 ? OWN_OTHER : OWN_NONE;
    // A failed lookup also leaves OWN_NONE in *kind, so only a good Status together with OWN_NONE
    // means the name is absent.
    return noted(found >= 0, ERROR_READ_FAILED, "directory lookup");
}

namespace {

constexpr bool same_kind(OwnKind own, PlatOwnKind plat) {
    return (int)own == (int)plat;
}

} // namespace

// own_stat and own_fstat copy the platform's kind as a bare number. If either enum is reordered
// the build stops here, rather than a link being reported as, say, a directory.
static_assert(same_kind(OWN_NONE, PLAT_OWN_NONE) && same_kind(OWN_FILE, PLAT_OWN_REGULAR) &&
                  same_kind(OWN_DIRECTORY, PLAT_OWN_DIRECTORY) &&
                  same_kind(OWN_LINK, PLAT_OWN_SYMLINK) && same_kind(OWN_FIFO, PLAT_OWN_FIFO) &&
                  same_kind(OWN_OTHER, PLAT_OWN_OTHER),
              "own_stat's kinds are the platform's");

Status own_stat(const char* dir, const char* name, OwnStat* st) {
    PlatOwnStat p;
    int found = plat_own_stat(dir, name, &p);
    st->kind = (uint8_t)p.kind;
    st->ino = p.ino;
    st->nlink = p.nlink;
    st->ctime = p.ctime;
    return noted(found >= 0, ERROR_READ_FAILED, "directory lookup");
}

Status own_fstat(int fd, OwnStat* st) {
    PlatOwnStat p;
    bool ok = plat_own_fstat(fd, &p);
    st->kind = (uint8_t)p.kind;
    st->ino = p.ino;
    st->nlink = p.nlink;
    st->ctime = p.ctime;
    return noted(ok, ERROR_READ_FAILED, "look");
}

Status own_exists(const char* dir, const char* name, bool* exists) {
    int found = plat_own_exists(dir, name);
    *exists = found == 1;
    // A missing name is a success with *exists false. A failed lookup leaves false too, so check
    // the Status before treating the name as free.
    return noted(found >= 0, ERROR_READ_FAILED, "lookup");
}

Status open_dir(const char* dir, int* fd) {
    *fd = plat_open_dir(dir);
    return noted(*fd >= 0, ERROR_OTHER, "directory open");
}

Status own_link(const char* dir, const char* from, const char* to) {
    if (kit_files_closed()) return files_closed();
    if (plat_own_link(dir, from, to)) return {};
    return failed(errno == EEXIST ? ERROR_EXISTS : ERROR_OTHER, "link");
}

Status own_rename(const char* dir, const char* from, const char* to) {
    if (kit_files_closed()) return files_closed();
    switch (plat_own_rename(dir, from, to)) {
    case PLAT_RENAME_DONE:
        return {};
    case PLAT_RENAME_EXISTS:
        // The platform reports a taken target as a result of its own, so the message names the
        // target and errno is not consulted.
        set_error(ERROR_EXISTS, "rename failed: %s exists", to);
        return ERROR_EXISTS;
    case PLAT_RENAME_FAILED:
        break;
    }
    return failed(ERROR_OTHER, "rename");
}

Status own_remove(const char* dir, const char* name) {
    if (kit_files_closed()) return files_closed();
    return noted(plat_own_remove(dir, name), ERROR_OTHER, "remove");
}

void hold_ending_signals() {
    // While the signals are held, nopen's wait for a held file does not end the session on a
    // hang-up. Pair each hold with release_ending_signals.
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
    // start calls this only when Settings::open_console is set, and before its first screen
    // output.
    plat_console_open();
}

int read_key_blocking() {
    return line_key_blocking();
}

} // namespace dkit
