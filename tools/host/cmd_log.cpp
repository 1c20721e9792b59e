// log: the sysop's log the doors keep beside the ledger, oldest first and newest last.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

const char HELP[] =
    "usage: fenwold-host log BOARD [--lines N]\n"
    "Shows the sysop's log, door/FENWOLD.LOG, newest line last. Every door appends a line for\n"
    "each credit move and its result, a start-up failure with its reason, a notice to user 1,\n"
    "a repaired interrupted move and a caller's line that was lost.\n"
    "  --lines N   only the last N lines\n";

} // namespace

int cmd_log(int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, {{"lines", true}}, &args)) return EXIT_USAGE;
    if (args.help) {
        fputs(HELP, stdout);
        return 0;
    }
    if (args.positional.size() != 1) {
        fail("log takes a board directory (see --help)");
        return EXIT_USAGE;
    }
    int64_t keep = -1;
    if (const std::string* s = args.value("lines"))
        if (!parse_number(*s, 0, INT32_MAX, "--lines", &keep)) return EXIT_USAGE;
    Board board;
    if (!board_open(args.positional[0], &board)) return EXIT_FAILED;

    std::string path = board.door_dir() + SYSOP_LOG_FILE;
    if (!plat_find_file(path.c_str(), nullptr)) {
        printf("No log yet: no door has written %s.\n", path.c_str());
        return 0;
    }
    // The doors append without locks; reading needs none either, every line is whole.
    int fd = plat_open(path.c_str(), O_RDONLY, PLAT_DENY_NONE, nullptr);
    if (fd < 0) {
        fail("cannot open %s: %s", path.c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    PlatFile file(fd);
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
