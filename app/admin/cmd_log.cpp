// log: the sysop's log the doors keep beside the ledger, oldest first and newest last.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "admin.h"

using namespace dkit;

namespace {

const char HELP[] =
    "usage: fenwold-admin log BOARD [--lines N]\n"
    "Shows the sysop's log, door/FENWOLD.LOG, newest line last. Every door appends a line for\n"
    "each credit move and its result, a start-up failure with its reason, a notice to user 1,\n"
    "a repaired interrupted move and a caller's line that was lost.\n"
    "  --lines N   only the last N lines\n"
    "BOARD is a board made by fenwold-host create, or the door directory of any board (where\n"
    "FENWOLD.LOG or FENWOLD.DAT is).\n";

} // namespace

int cmd_log(const Args& args) {
    int64_t keep = -1;
    if (const std::string* s = args.value("lines"))
        if (!parse_number(*s, 0, INT32_MAX, "--lines", &keep)) return EXIT_USAGE;
    BoardDirs board;
    if (!board_dirs(args, {sysop_log_file(), BANK_FILE}, &board)) return EXIT_FAILED;

    std::string path = board.door_dir + sysop_log_file();
    if (!file_there(path)) {
        printf("No log yet: no door has written %s.\n", path.c_str());
        return 0;
    }
    // The doors append without locks; reading needs none either, every line is whole.
    int fd = open_unlocked(path, O_RDONLY);
    if (fd < 0) {
        fail("cannot open %s: %s", path.c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    File file(fd);
    std::string text;
    if (!read_whole(fd, &text)) {
        fail("cannot read %s: %s", path.c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    // The start of the last N lines: walk back over N line ends (the final one closes the last).
    size_t start = 0;
    if (keep >= 0) {
        start = text.size();
        for (int64_t ends = 0; start > 0; --start) {
            if (text[start - 1] == '\n' && start != text.size() && ++ends > keep - 1) break;
        }
        if (keep == 0) start = text.size();
    }
    // The doors write UTF-8 without control bytes; anything else in the file is spelled out.
    for (size_t i = start; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n' || b >= 0x20) {
            if (b != 0x7F) {
                fputc(b, stdout);
                continue;
            }
        }
        printf("^%c", b == 0x7F ? '?' : static_cast<char>(b + 0x40));
    }
    if (!text.empty() && text.back() != '\n') fputc('\n', stdout);
    return 0;
}

const Command CMD_LOG = {
    "log", "show the sysop's log the doors keep, newest last", HELP,   {{"lines", true}}, 1,
    {},    "log takes a board directory (see --help)",         cmd_log};
