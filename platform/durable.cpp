// Flushing to the disk, and renaming.
//
// DOS wrote through to the disk when a file was closed; Linux keeps written data in its cache and
// writes it later, in any order. Where the order of two changes matters after a power cut, the
// first is flushed before the second is made: fsync for a file's data and size, fsync of its
// directory for a name that was created, removed or renamed. EINTR is retried; every other error
// is returned, because a failed flush means the data may never reach the disk.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"

bool plat_sync_file(int fd) {
    int r;
    do
        r = fsync(fd);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

bool plat_sync_dir(const char* dos_dir) {
    char path[PLAT_PATH_MAX];
    if (!plat_map_path(*dos_dir ? dos_dir : ".", path, sizeof path)) return false;
    int fd;
    do
        fd = open(*path ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    PlatFile dir(fd);
    return plat_sync_file(dir.fd);
}

bool plat_rename(const char* dos_from, const char* dos_to) {
    char from[PLAT_PATH_MAX], to[PLAT_PATH_MAX];
    if (!plat_map_path(dos_from, from, sizeof from) || !plat_map_path(dos_to, to, sizeof to))
        return false;
    int r;
    do
        r = rename(from, to);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

int plat_name_exists(const char* dos_path) {
    char path[PLAT_PATH_MAX];
    if (!plat_map_path(dos_path, path, sizeof path)) return -1;
    struct stat st;
    if (lstat(path, &st) == 0) return 1;
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}
