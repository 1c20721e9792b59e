// What is under a name when it is not a regular file, for messages that say what was found.
#include <cerrno>
#include <sys/stat.h>

#include "methods.h"
#include "platform.h"

namespace dkit {

const char* plat_file_kind(const char* dos_path) {
    char path[PLAT_PATH_MAX];
    if (!plat_map_path(dos_path, path, sizeof path)) return nullptr;
    struct stat st;
    if (plat_os().stat(path, &st) != 0) {
        // A symbolic link whose target is gone is something under the name too.
        return errno == ENOENT && plat_os().lstat(path, &st) == 0 && S_ISLNK(st.st_mode)
                   ? "a symbolic link to nothing"
                   : nullptr;
    }
    if (S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "a special file";
}

} // namespace dkit
