// Flushing to the disk, and renaming.
//
// DOS wrote through to the disk when a file was closed; Linux keeps written data in its cache and
// writes it later, in any order. Where the order of two changes matters after a power cut, the
// first is flushed before the second is made: fsync for a file's data and size, fsync of its
// directory for a name that was created, removed or renamed. EINTR is retried; every other error
// is returned, because a failed flush means the data may never reach the disk.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "methods.h"
#include "plat_internal.h"
#include "platform.h"

namespace dkit {

bool plat_sync_file(int fd) {
    if (plat_lost(fd)) return false;
    int r = plat_retry([&] { return plat_os().fsync(fd); });
    plat_note_synced(fd, r == 0);
    if (r != 0) plat_note_failure(fd);
    return r == 0;
}

bool plat_sync_dir(const char* dos_dir) {
    char path[PLAT_PATH_MAX];
    if (!plat_map_path(*dos_dir ? dos_dir : ".", path, sizeof path)) return false;
    int fd = plat_retry(
        [&] { return plat_os().open(*path ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (fd < 0) return false;
    // Read-only and unlocked: its close has nothing to hand to a server first.
    struct DirHandle {
        int fd;
        ~DirHandle() { plat_os().close(fd); }
    } dir{fd};
    return plat_sync_file(dir.fd);
}

bool plat_rename(const char* dos_from, const char* dos_to) {
    char from[PLAT_PATH_MAX], to[PLAT_PATH_MAX];
    if (!plat_map_path(dos_from, from, sizeof from) || !plat_map_path(dos_to, to, sizeof to))
        return false;
    int r = plat_retry([&] { return plat_os().rename(from, to); });
    return r == 0;
}

// Read from the directory's listing rather than by looking the name up: a client of a network
// file system may answer a lookup from directory entries it cached earlier (another machine may
// have created or renamed the file since), while opening the directory makes it fetch the listing
// afresh. Letter case is ignored, as in every DOS path.
int plat_name_exists(const char* dos_path) {
    char dos_dir[PLAT_PATH_MAX];
    const char* name = plat_split_path(dos_path, dos_dir, sizeof dos_dir);
    if (!name) return -1;
    char dir[PLAT_PATH_MAX];
    if (!plat_map_path(dos_dir, dir, sizeof dir)) return -1;
    PlatDirReader d(dir);
    while (const char* entry = d.next())
        if (plat_same_blind(entry, name)) return 1;
    return d.failed ? -1 : 0;
}

uint64_t plat_dir_id(const char* dos_dir) {
    char path[PLAT_PATH_MAX];
    if (!plat_map_path(*dos_dir ? dos_dir : ".", path, sizeof path)) return 0;
    struct stat st;
    if (plat_os().stat(*path ? path : ".", &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    return (uint64_t)st.st_ino;
}

} // namespace dkit
