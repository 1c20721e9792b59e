// The host's user directory, USER/NAME.DAT, read as a door's name lookup reads it.
#include <fcntl.h>

#include "cli.h"
#include "platform.h"

namespace {

constexpr size_t NAME_FIELD = 25;                // the name, filled up with ETX
constexpr size_t RECORD_LENGTH = NAME_FIELD + 2; // and CR LF

} // namespace

bool read_directory_names(const std::string& path, std::vector<std::string>* names) {
    names->clear();
    int fd = open_shared(path, O_RDONLY, false);
    if (fd < 0) return false;
    dkit::PlatFile file(fd);
    std::string records;
    if (!read_whole(fd, &records)) return false;
    for (size_t at = 0; at + RECORD_LENGTH <= records.size(); at += RECORD_LENGTH) {
        std::string name = records.substr(at, NAME_FIELD);
        size_t end = name.find_first_of(std::string("\3\0\t", 3));
        if (end != std::string::npos) name.resize(end);
        while (!name.empty() && static_cast<unsigned char>(name.back()) <= ' ')
            name.pop_back();
        names->push_back(name);
    }
    return true;
}
