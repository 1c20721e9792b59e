// create: a board laid out as a host lays it out, with an optional description to fill it from.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

// Makes a new board's directories and files and fills it with the users of an optional
// description. cmd_create first gathers the settings, from the file and then from the options, and
// checks them all before it touches the disk. Next it makes the directories, the node file, the
// empty directory and list, and the settings, and last it adds the users through add_user.
// make_dir and create_file note in made what is new, and undo_made takes that away when a step
// fails.
const char HELP[] =
    "usage: fenwold-host create BOARD --nodes N [--name TEXT] [--sysop NAME] [--guru NAME]\n"
    "                           [--program NAME] [--from FILE]\n"
    "Makes a new board in the directory BOARD (made if missing, refused if it already holds\n"
    "a board): ctrl/NODE.DAB with N idle nodes, data/USER/NAME.DAT, data/MSGS/, node1..nodeN/,\n"
    "door/ (the door's working directory, where it keeps its own files) and host/ (this tool's\n"
    "own settings and user list).\n"
    "  --nodes N      number of nodes, 1 to 255\n"
    "  --name TEXT    the board's name (at most 40 characters)\n"
    "  --sysop NAME   the sysop's name;  --guru NAME  the guru's name\n"
    "  --program NAME the door's name in the list of external programs that run gives it\n"
    "                 (at most 40 characters; default: the door program's file name)\n"
    "  --from FILE    a board description: lines \"name TEXT\", \"sysop NAME\", \"guru NAME\",\n"
    "                 \"nodes N\" and \"user CREDITS ACCESS NAME\"; # starts a comment.\n"
    "                 Options given on the command line win over the file.\n";

// What this run made, in order: a create that fails takes all of it away again, so that a board
// is either made whole or not at all, and nothing that was there before is touched.
std::vector<std::string> made;

// A new directory is noted with a slash at its end, which is how undo_made tells it from a file.
// One that was there already counts as success but is not noted, so undo leaves it.
bool make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) {
        made.push_back(path + "/");
        return true;
    }
    if (errno == EEXIST) return true;
    fail("cannot make %s: %s", path.c_str(), strerror(errno));
    return false;
}

// Goes backwards, so that files and inner directories are gone before the directory around them.
// rmdir removes only empty directories, so one that holds something not made by this run stays.
void undo_made() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        const std::string& p = *it;
        if (p.back() == '/')
            rmdir(p.c_str());
        else
            unlink(p.c_str());
    }
    made.clear();
}

// The search starts at 1 to step over the slash of an absolute path: "/a/b" makes "/a", then
// "/a/b".
bool make_dirs(const std::string& path) {
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        if (!make_dir(path.substr(0, at))) return false;
    return make_dir(path);
}

bool create_file(const std::string& path, const std::string& bytes) {
    struct stat st;
    // Noted before the file is opened, and only if it was missing. A failure halfway through
    // writing is then undone too, while a file from before is not removed.
    if (stat(path.c_str(), &st) != 0) made.push_back(path);
    int fd = open_shared(path, O_RDWR | O_CREAT, true);
    if (fd < 0) return false;
    PlatFile file(fd);
    return rewrite_whole(fd, bytes);
}

// A description: settings first, then users in the order they get their numbers.
bool read_description(const std::string& path, BoardConfig* config, std::vector<HostUser>* users) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        fail("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    char buf[512];
    int line_no = 0;
    bool ok = true;
    // Reading stops at the first line that does not read. Users gathered up to then remain in the
    // vector, but the false return makes cmd_create give up before using them.
    while (ok && fgets(buf, sizeof buf, f)) {
        ++line_no;
        std::string line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == '#') continue;
        line = line.substr(start);
        // Only the first blank divides the key from its value, so a text value keeps its inner
        // blanks.
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        int64_t n;
        if (key == "name") {
            config->system_name = value;
        } else if (key == "sysop") {
            config->sysop_name = value;
        } else if (key == "guru") {
            config->guru_name = value;
        } else if (key == "nodes") {
            ok = parse_number(value, 1, MAX_NODES, "nodes", &n);
            config->nodes = static_cast<int>(n);
        } else if (key == "user") {
            HostUser u;
            char credits[32], access[32];
            int used = 0;
            int64_t c = 0, a = 0;
            // %n stores how many characters were read and is not counted in the result, hence the
            // 2. "500 10 Ann Lee" gives credits 500, access 10 and used 7, so the name is the
            // rest, "Ann Lee", with its blank kept. The width 31 leaves room for the closing zero.
            ok = sscanf(value.c_str(), "%31s %31s %n", credits, access, &used) == 2 &&
                 parse_number(credits, 0, MAX_CREDITS, "credits", &c) &&
                 parse_number(access, 0, 99, "access level", &a);
            u.credits = c;
            u.access = static_cast<int>(a);
            // used stays 0 when either number is missing, and the name is then empty, which
            // valid_user_name would refuse as well.
            u.name = used > 0 ? value.substr(static_cast<size_t>(used)) : "";
            ok = ok && valid_user_name(u.name);
            users->push_back(u);
        } else {
            ok = false;
        }
        if (!ok) fail("%s: line %d does not read", path.c_str(), line_no);
    }
    fclose(f);
    return ok;
}

} // namespace

int cmd_create(const Args& args) {
    Board board;
    std::vector<HostUser> users;
    if (const std::string* from = args.value("from"))
        if (!read_description(*from, &board.config, &users)) return EXIT_USAGE;
    // The options are laid over the description after it was read, which is what makes them win.
    if (const std::string* v = args.value("name")) board.config.system_name = *v;
    if (const std::string* v = args.value("sysop")) board.config.sysop_name = *v;
    if (const std::string* v = args.value("guru")) board.config.guru_name = *v;
    if (const std::string* v = args.value("program")) board.config.program = *v;
    if (const std::string* v = args.value("nodes")) {
        int64_t n;
        if (!parse_number(*v, 1, MAX_NODES, "--nodes", &n)) return EXIT_USAGE;
        board.config.nodes = static_cast<int>(n);
    }
    if (board.config.nodes < 1) {
        fail("create needs --nodes N");
        return EXIT_USAGE;
    }
    // read_description stores the board's texts unchecked, so this is where those from the file
    // and those from the options are both held to the limits.
    if (!valid_name(board.config.system_name, BOARD_TEXT_LENGTH, "--name") ||
        !valid_name(board.config.sysop_name, BOARD_TEXT_LENGTH, "--sysop") ||
        !valid_name(board.config.guru_name, BOARD_TEXT_LENGTH, "--guru") ||
        (!board.config.program.empty() &&
         !valid_name(board.config.program, PROGRAM_NAME_LENGTH, "--program")))
        return EXIT_USAGE;

    const std::string& given = args.positional[0];
    if (given.find('\\') != std::string::npos) {
        fail("a board path must not hold a backslash: the door reads it as a separator");
        return EXIT_USAGE;
    }
    // The directory has to exist before board_path can resolve it. From here on something may have
    // been made, so a failure has to undo it.
    if (!make_dirs(given) || !board_path(given, &board.root)) {
        undo_made();
        return EXIT_FAILED;
    }
    struct stat st;
    // The settings file is what marks a directory as a board, as in board_open; a directory
    // without one may be used even if it already exists.
    if (stat(board.config_file().c_str(), &st) == 0) {
        fail("%s already holds a board", board.root.c_str());
        return EXIT_FAILED;
    }
    bool ok = make_dir(board.ctrl_dir()) && make_dir(board.data_dir()) &&
              make_dir(board.data_dir() + "USER") && make_dir(board.data_dir() + "MSGS") &&
              make_dir(board.door_dir()) && make_dir(board.host_dir());
    for (int n = 1; ok && n <= board.config.nodes; ++n)
        ok = make_dir(board.node_dir(n));
    // The node file gets one record of zero bytes per node. NAME.DAT is made even though it is
    // empty, because add_user gives up when it cannot count the records. config_save notes nothing
    // in made, so create_file makes the settings file first and undo can remove it.
    ok = ok &&
         create_file(
             board.node_file(),
             std::string(static_cast<size_t>(board.config.nodes) * NODE_RECORD_LENGTH, '\0')) &&
         create_file(board.name_file(), "") && create_file(board.users_file(), "") &&
         create_file(board.config_file(), "") && config_save(board);
    bool taken = false;
    for (const HostUser& u : users) {
        int number = 0;
        // After the first failure ok stays false, and the remaining users are not tried.
        ok = ok && add_user(board, u, &number, &taken);
    }
    if (!ok) {
        undo_made();
        fail("nothing was made");
        // Two users of one name in the description is a mistake in what was given.
        return taken ? EXIT_USAGE : EXIT_FAILED;
    }
    printf("Board %s made with %d node%s and %zu user%s.\n", board.root.c_str(), board.config.nodes,
           board.config.nodes == 1 ? "" : "s", users.size(), users.size() == 1 ? "" : "s");
    return 0;
}

// The one positional is the board directory, which cmd_create reads as positional[0] without
// looking at the size.
const Command CMD_CREATE = {"create",
                            "make a new board: control, data, node and door directories",
                            HELP,
                            {{"nodes", true},
                             {"name", true},
                             {"sysop", true},
                             {"guru", true},
                             {"program", true},
                             {"from", true}},
                            1,
                            {},
                            "create takes one board directory (see --help)",
                            cmd_create};
