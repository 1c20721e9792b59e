// mail: what waits in a user's or a node's mailbox, shown to the sysop without taking it away.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

// Prints one mailbox file for the sysop and leaves it as it is: the file is opened read-only and
// nothing is written back. The option given picks both the file name and the wording of the
// heading. User numbers are checked against the directory's list of names, node numbers against
// the board's configuration. The whole file is read into memory and goes through shown_text before
// it reaches the terminal.
const char HELP[] =
    "usage: fenwold-host mail BOARD --user U\n"
    "       fenwold-host mail BOARD --node N\n"
    "Shows the mailbox of user U, a number or a name (user 3: data/MSGS/0003.MSG), or of\n"
    "node N (node 2: data/MSGS/N002.MSG), as the door would show it, and leaves it in\n"
    "place. Attribute codes are shown as ^A followed by their code (^AY^AH: bright yellow),\n"
    "other control bytes as ^X (ESC as ^[), the PC's characters as UTF-8; line ends end\n"
    "lines. No byte from the file reaches this terminal as a control byte.\n";

} // namespace

int cmd_mail(const Args& args) {
    const std::string* user_text = args.value("user");
    const std::string* node_text = args.value("node");
    // Equal means both options are missing or both are given; exactly one must name the mailbox.
    if ((user_text == nullptr) == (node_text == nullptr)) {
        fail("mail takes a board directory and either --user U or --node N (see --help)");
        return EXIT_USAGE;
    }
    Board board;
    if (!board_open(args.positional[0], &board)) return EXIT_FAILED;

    char file[32];
    std::string whose;
    if (user_text) {
        int64_t number = 0;
        // A number names the mailbox even for a deleted user, whose mail may still wait.
        if (!user_text->empty() && (*user_text)[0] >= '0' && (*user_text)[0] <= '9') {
            // The first character decides: text starting with a digit is read as a number, so a
            // user whose name starts with one has to be given by number.
            if (!parse_number(*user_text, 1, UINT16_MAX, "--user", &number)) return EXIT_USAGE;
        } else if ((number = directory_user(board, *user_text)) == 0) {
            return EXIT_USAGE;
        }
        std::vector<std::string> names;
        if (!directory_names(board, &names)) return EXIT_FAILED;
        // A number past the directory is nobody's, not a user without mail.
        if (number > static_cast<int64_t>(names.size())) {
            fail("there is no user #%lld on this board (the user directory has %zu)",
                 static_cast<long long>(number), names.size());
            return EXIT_USAGE;
        }
        whose = "user #" + std::to_string(number);
        if (number <= static_cast<int64_t>(names.size()))
            whose += names[number - 1].empty() ? std::string(" (deleted)")
                                               : " " + shown_text(names[number - 1], false);
        // At least four digits, filled with zeros: 3 gives 0003.MSG, 12345 gives 12345.MSG.
        snprintf(file, sizeof file, "%04u.MSG", static_cast<unsigned>(number));
    } else {
        int64_t node = 0;
        if (!parse_number(*node_text, 1, board.config.nodes, "--node", &node)) return EXIT_USAGE;
        whose = "node " + std::to_string(node);
        snprintf(file, sizeof file, "N%03u.MSG", static_cast<unsigned>(node));
    }

    std::string path = board.data_dir() + "MSGS/" + file;
    std::string text;
    // A missing file leaves text empty and so counts as no mail, not as a failure.
    if (plat_find_file(path.c_str(), nullptr)) {
        int fd = open_shared(path, O_RDONLY, false);
        if (fd < 0) return EXIT_FAILED;
        PlatFile mailbox(fd);
        if (!read_whole(fd, &text)) {
            fail("cannot read %s: %s", path.c_str(), strerror(errno));
            return EXIT_FAILED;
        }
    }
    if (text.empty()) {
        printf("No mail waits for %s.\n", whose.c_str());
        return 0;
    }
    printf("Mail for %s (data/MSGS/%s, %zu bytes):\n", whose.c_str(), file, text.size());
    std::string shown = shown_text(text, true);
    // fputs and not printf with the text as its format: a percent sign in the mail must print as
    // it stands.
    fputs(shown.c_str(), stdout);
    // The empty test comes first, because back() may not be called on an empty string.
    if (shown.empty() || shown.back() != '\n') fputc('\n', stdout);
    return 0;
}

// Neither option is listed as required, since either will do; cmd_mail checks that itself.
const Command CMD_MAIL = {
    "mail",
    "show what waits in a user's or a node's mailbox",
    HELP,
    {{"user", true}, {"node", true}},
    1,
    {},
    "mail takes a board directory and either --user U or --node N (see --help)",
    cmd_mail};
