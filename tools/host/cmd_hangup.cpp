// hangup: the caller on a watched node drops the line; the door sees it at its next check.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

const char HELP[] = "usage: fenwold-host hangup BOARD --node N\n"
                    "Clears the online indicator of node N, as the host does when the caller\n"
                    "hangs up. Only a door started with run --watch looks at it.\n";

} // namespace

bool set_online(const Board& board, int node, bool on_line) {
    std::string path = board.memory_file(node);
    int fd = open_shared(path, O_RDWR | O_CREAT, true);
    if (fd < 0) return false;
    PlatFile file(fd);
    unsigned char byte = on_line ? 0x80 : 0x00;
    // The memory file is written once and then only this byte changes; readers take it afresh.
    if (plat_write_at(fd, ONLINE_BYTE, &byte, 1) != 1) {
        fail("cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

int cmd_hangup(const Args& args, const Board& board) {
    const std::string* node_text = args.value("node");
    int64_t node;
    if (!parse_number(*node_text, 1, board.config.nodes, "--node", &node)) return EXIT_USAGE;
    // The memory file lives only while a door started with --watch runs on the node.
    struct stat st;
    if (stat(board.memory_file(static_cast<int>(node)).c_str(), &st) != 0) {
        fail("node %lld is not watched: only a door started with run --watch looks at the line",
             static_cast<long long>(node));
        return EXIT_FAILED;
    }
    if (!set_online(board, static_cast<int>(node), false)) return EXIT_FAILED;
    printf("Node %lld: the line is dropped; the door ends at its next look at it.\n",
           static_cast<long long>(node));
    return 0;
}

const Command CMD_HANGUP = {"hangup",
                            "drop the online indicator of a node run with --watch",
                            HELP,
                            {{"node", true}},
                            1,
                            {"node"},
                            "hangup takes a board directory and --node N (see --help)",
                            on_board<cmd_hangup>};
