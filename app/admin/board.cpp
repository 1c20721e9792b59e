// The board a command was given: where its door directory, node directories and user directory
// are, whether the stand-in made it or a real host keeps it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "admin.h"

using namespace dkit;

namespace {

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The node count of a stand-in's board, from its settings (host/board.txt, "nodes=N").
bool stand_in_nodes(const std::string& given, const std::string& root, int* nodes) {
    std::string path = root + "/host/board.txt";
    std::string text;
    SharedRead read = read_shared_text(path, &text);
    if (read == SharedRead::NOT_OPENED)
        fail("%s is not a board made by fenwold-host create", given.c_str());
    if (read != SharedRead::OPENED_AND_READ) return false;
    *nodes = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, 6, "nodes=") == 0) {
            int64_t n;
            if (!parse_number(text.substr(at + 6, end - at - 6), 1, 255, "nodes", &n)) return false;
            *nodes = static_cast<int>(n);
        }
        at = end + 1;
    }
    if (*nodes < 1) {
        fail("%s: no node count", path.c_str());
        return false;
    }
    return true;
}

// The user directory a node's drop file names (XTRN.DAT line 6, a directory relative to the
// node directory when it starts with a dot), as the door finds it; "" when there is none.
std::string named_user_directory(const std::string& node_dir) {
    FILE* f = fopen((node_dir + "XTRN.DAT").c_str(), "r");
    if (!f) return "";
    char line[256] = "";
    for (int n = 1; n <= 6; ++n)
        if (!fgets(line, sizeof line, f)) line[0] = 0;
    fclose(f);
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) return "";
    std::string data = line[0] == '.' ? node_dir + line : std::string(line);
    if (data.back() != '/' && data.back() != '\\') data += '/';
    std::string mapped;
    return mapped_path(data + "USER\\NAME.DAT", &mapped) ? mapped : "";
}

} // namespace

bool board_dirs(const Args& args, const std::vector<const char*>& needs, BoardDirs* dirs,
                bool name_missing) {
    *dirs = BoardDirs();
    const std::string& given = args.positional[0];
    std::vector<std::string> named;
    for (const auto& [name, value] : args.options)
        if (name == "node") named.push_back(value.back() == '/' ? value : value + "/");
    if (is_file(given + "/host/board.txt")) {
        char real[PATH_MAX];
        if (given.find('\\') != std::string::npos) {
            fail("a board path must not hold a backslash: the door reads it as a separator");
            return false;
        }
        if (!realpath(given.c_str(), real)) {
            fail("%s: %s", given.c_str(), strerror(errno));
            return false;
        }
        std::string root = real;
        if (root.size() > 1 && root.back() == '/') root.pop_back();
        int nodes = 0;
        if (!stand_in_nodes(given, root, &nodes)) return false;
        dirs->door_dir = root + "/door/";
        for (int n = 1; n <= nodes; n++)
            dirs->nodes.push_back(root + "/node" + std::to_string(n) + "/");
        dirs->name_file = root + "/data/USER/NAME.DAT";
    } else if (std::any_of(needs.begin(), needs.end(),
                           [&](const char* name) { return is_file(given + "/" + name); })) {
        dirs->door_dir = given.back() == '/' ? given : given + "/";
        // Its sibling directories that hold a drop file are taken for the board's node
        // directories, as the stand-in and most hosts lay a board out.
        std::vector<std::string> found;
        if (DIR* up = opendir((dirs->door_dir + "..").c_str())) {
            while (struct dirent* e = readdir(up)) {
                std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                if (is_file(dirs->door_dir + "../" + name + "/XTRN.DAT"))
                    found.push_back("../" + name + "/");
            }
            closedir(up);
        }
        std::sort(found.begin(), found.end());
        dirs->nodes = found;
    } else if (struct stat st; name_missing && stat(given.c_str(), &st) != 0) {
        fail("%s: %s", given.c_str(), strerror(errno));
        return false;
    } else {
        std::string names = needs[0];
        for (size_t i = 1; i < needs.size(); ++i)
            names += std::string(" or ") + needs[i];
        fail("%s is neither a board made by fenwold-host create nor a door directory with %s",
             given.c_str(), names.c_str());
        return false;
    }
    dirs->nodes.insert(dirs->nodes.end(), named.begin(), named.end());
    // A real host's user directory: where the first node directory's drop file says it is.
    for (size_t i = 0; dirs->name_file.empty() && i < dirs->nodes.size(); ++i) {
        const std::string& n = dirs->nodes[i];
        dirs->name_file = named_user_directory(n[0] == '/' ? n : dirs->door_dir + n);
    }
    return true;
}
