// Positioned reads and writes, and the change of a file's size.
//
// DOS code seeks a handle and then reads or writes it. The node file is shared by every node
// through one handle each, and a record is always reached from the start of the file, so the
// seek and the transfer are one pread/pwrite here: no file position is left behind for another
// user of the same descriptor to trip over.
//
// On a mount shared between machines a positioned read drops this client's cached pages of the
// range first (plat_revalidate's reasoning, in files.cpp): a node record is read without its lock
// to see whether a mark is already set, and a copy cached before another machine changed it would
// answer wrongly. The read then comes from the server. Local file systems read as they always do.
// A failure through a locked descriptor on such a mount marks it lost (files.cpp).
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "methods.h"
#include "plat_internal.h"
#include "platform.h"

namespace dkit {

namespace {

// The reads of plat_read_at and plat_read_upto: the range's cached pages dropped first on a
// shared mount, then pread until count bytes, the end, or an error (*failed).
size_t read_range(int fd, int64_t offset, void* buf, size_t count, bool* failed) {
    if (plat_lost(fd)) {
        *failed = true;
        return 0;
    }
    if (count > 0 && plat_on_shared_mount(fd)) plat_drop_cached(fd, offset, (int64_t)count);
    size_t moved = plat_transfer_all(
        count,
        [&](size_t done) {
            return plat_os().pread(fd, (char*)buf + done, count - done,
                                   (off_t)offset + (off_t)done);
        },
        plat_short_read_ends(fd, count), failed);
    if (*failed) plat_note_failure(fd);
    return moved;
}

} // namespace

size_t plat_read_at(int fd, int64_t offset, void* buf, size_t count, bool* failed) {
    bool unused;
    if (!failed) failed = &unused;
    *failed = offset < 0;
    if (offset < 0) return 0;
    return read_range(fd, offset, buf, count, failed);
}

int64_t plat_read_upto(int fd, int64_t offset, void* buf, size_t count) {
    if (offset < 0) return -1;
    bool failed;
    size_t done = read_range(fd, offset, buf, count, &failed);
    return failed ? -1 : (int64_t)done;
}

size_t plat_write_at(int fd, int64_t offset, const void* buf, size_t count) {
    if (offset < 0 || plat_lost(fd)) return 0;
    plat_note_synced(fd, false);
    size_t moved = plat_transfer_all(count, [&](size_t done) {
        return plat_os().pwrite(fd, (const char*)buf + done, count - done,
                                (off_t)offset + (off_t)done);
    });
    if (moved != count) plat_note_failure(fd);
    return moved;
}

// DOS set a file's size by writing 0 bytes at the new end; ftruncate does the same in one call
// and keeps the file (and the caller's sharing lock on it).
bool plat_truncate(int fd, int64_t length) {
    if (length < 0 || plat_lost(fd)) return false;
    plat_note_synced(fd, false);
    int r = plat_retry([&] { return plat_os().ftruncate(fd, (off_t)length); });
    if (r != 0) plat_note_failure(fd);
    return r == 0;
}

} // namespace dkit
