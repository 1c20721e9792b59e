// node: the node records as the host keeps them. Shows them, and changes the fields a sysop
// names under the record's own lock, leaving every other field as the doors left it.
#include <cstdio>
#include <cstring>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

// Lists the board's node records, changes chosen fields of one, or gives back a node that a call
// left in use. cmd_node picks the form by the number of words and opens the board first, because
// the highest node number comes from its configuration. For a change it turns every option into a
// number, then applies them together in a single node_update and shows the copy taken there. Names
// become numbers and numbers become names through the same tables, so what the list shows for a
// status, action or named flag can be typed back. The free form goes to free_node, which depends
// on the run record that the run command keeps for a call.
const char HELP[] =
    "usage: fenwold-host node BOARD [N] [--status S] [--action A] [--detail D] [--user U]\n"
    "                               [--rate BPS] [--flags LIST]\n"
    "       fenwold-host node BOARD N free\n"
    "Without N, lists every node of the board. With N, shows node N; with any of the options,\n"
    "first changes only the fields named, under the lock the doors take on the record.\n"
    "free gives back a node left in use by a call that has ended without giving it back (its\n"
    "fenwold-host run was killed, or its machine stopped or lost the board's mount): the\n"
    "door's MODUSER.DAT is added to the caller's credits if it was not yet (never twice),\n"
    "the node shows what it showed before the call, and the run's record goes. A run that\n"
    "still runs on this machine is not touched; one recorded on another machine cannot be\n"
    "checked from here and is finished on your word. A node in use with no run of this tool\n"
    "on it is set waiting for a call. `run` finishes ended calls of this machine by itself.\n"
    "  --status S    a number 0-255 or a name: waiting_for_call, at_logon, new_user, in_use,\n"
    "                quiet, offline, networking, waiting_for_nodes, event_running,\n"
    "                event_await_node\n"
    "  --action A    a number 0-255 or a name: at_main_menu, reading_messages, reading_mail,\n"
    "                sending_mail, reading_text_files, reading_sent_mail, posting_message,\n"
    "                posting_auto_message, external_program, changing_defaults,\n"
    "                at_transfer_menu, downloading, uploading, bidirectional_transfer,\n"
    "                listing_files, logging_on, local_chat, multinode_chat, guru_chat,\n"
    "                chat_section, sysop_activities, qwk_transfer, private_chat, paging_node,\n"
    "                retrieving_from_device\n"
    "  --detail D    0 to 65535: the external program, node or channel the action names\n"
    "  --user U      the user on the node: a number 0 to 65535, or a user's name\n"
    "  --rate BPS    connection rate, 0 to 65535; 0 is a local connection\n"
    "  --flags LIST  the whole flag word: names separated by commas, \"none\", or a number\n"
    "                such as 0x0810. With a sign on every name (+interrupt,-user_msg) only\n"
    "                those flags are set or cleared. The names, with the letters the door's\n"
    "                node list shows:\n"
    "                  anonymous      0x0001  A (sysop view)\n"
    "                  mark_l     L   0x0002  L\n"
    "                  interrupt  I   0x0004  I (sysop view): the door ends at its next check\n"
    "                  user_msg       0x0008  M: mail waits for the user on the node\n"
    "                  paging_off P   0x0010  P: no node messages from other users\n"
    "                  mark_a         0x0020  A\n"
    "                  mark_u     U   0x0040  U (sysop view)\n"
    "                  mark_r     R   0x0080  R (sysop view)\n"
    "                  mark_e     E   0x0100  E (sysop view)\n"
    "                  mark_d     D   0x0200  D (sysop view)\n"
    "                  node_msg       0x0800  M: mail waits for the node\n"
    "                The letters A and M stand for two flags each; give their names.\n";

// One named bit of the record's flag word. The name has to be in lower case with underscores,
// because flag_bit compares it with folded input.
struct FlagName {
    const char* name;
    const char* letter; // "" when the letter is ambiguous
    uint16_t bit;
};

// Read by flag_bit for input and by flags_text for output, which lists names in this order. A bit
// without an entry, such as 0x0400, can be set only through a number and is shown in hex.
const FlagName FLAGS[] = {
    {"anonymous", "", 0x0001}, {"mark_l", "L", 0x0002},     {"interrupt", "I", 0x0004},
    {"user_msg", "", 0x0008},  {"paging_off", "P", 0x0010}, {"mark_a", "", 0x0020},
    {"mark_u", "U", 0x0040},   {"mark_r", "R", 0x0080},     {"mark_e", "E", 0x0100},
    {"mark_d", "D", 0x0200},   {"node_msg", "", 0x0800},
};

// Lower case, '-' read as '_': names are typed by hand.
std::string folded(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Only the ASCII letters change, whatever the locale; bytes of a UTF-8 character pass
        // through as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    return out;
}

// Turns a name or a number into the value for a record field. A name's value is its position in
// names, so the table's order must match the numbers stored in the record. Input is folded first:
// "In-Use" matches in_use. hi limits numbers only, and may lie above count, so a value without a
// name can still be set.
bool parse_named(const std::string& text, const char* const* names, int count, const char* what,
                 int64_t hi, int64_t* out) {
    std::string key = folded(text);
    for (int i = 0; i < count; ++i)
        if (key == names[i]) {
            *out = i;
            return true;
        }
    if (!text.empty() && text[0] >= '0' && text[0] <= '9')
        return parse_number(text, 0, hi, what, out);
    fail("%s: no such name \"%s\" (see --help)", what, text.c_str());
    return false;
}

// Reads the whole flag word as one number and refuses anything that does not fit in 16 bits.
bool parse_flag_word(const std::string& text, int64_t* out) {
    char* end = nullptr;
    // Base 0 takes the base from the prefix: 0x0810 and 2064 are the same word, and a leading 0
    // means octal, so 020 is 16.
    unsigned long v = strtoul(text.c_str(), &end, 0);
    // strtoul itself would accept blanks or a sign in front, so the first character must be a
    // digit. *end catches trailing text such as 12x, and a number too large for the type comes
    // back as ULONG_MAX, which the limit refuses.
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || v > 0xFFFF) {
        fail("--flags: \"%s\" is not a flag word from 0 to 0xFFFF", text.c_str());
        return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

// Finds the bit for a full name, in any case, or for a single letter. On failure bit is left alone
// and the reason has been told.
bool flag_bit(const std::string& name, uint16_t* bit) {
    std::string key = folded(name);
    // The letter is compared with the text as typed, not the folded one, so L is mark_l but l is
    // not a flag.
    for (const FlagName& f : FLAGS)
        if (key == f.name || (f.letter[0] && name == f.letter)) {
            *bit = f.bit;
            return true;
        }
    if (name == "A" || name == "a")
        fail("--flags: A is anonymous (sysop view) or mark_a (public); give the name");
    else if (name == "M" || name == "m")
        fail("--flags: M is user_msg or node_msg; give the name");
    else
        fail("--flags: no flag called \"%s\" (see --help)", name.c_str());
    return false;
}

// The change --flags asks for: the bits to set and the bits to clear.
struct FlagChange {
    // Applied as (old & ~clear) | set, so a bit in neither mask keeps its value. For
    // +interrupt,-user_msg set is 0x0004 and clear is 0x0008: an old word of 0x0018 becomes
    // 0x0014.
    uint16_t set = 0, clear = 0;
};

// Brings the three ways of writing --flags (a number, a plain list, a signed list) down to one
// pair of masks. The masks do not depend on the present flags, so they can be worked out before
// the record is locked.
bool parse_flags(const std::string& text, FlagChange* change) {
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        int64_t word;
        if (!parse_flag_word(text, &word)) return false;
        change->set = static_cast<uint16_t>(word);
        // The two masks together cover all 16 bits, so nothing of the old word is left: 0x0810
        // gives set 0x0810 and clear 0xF7EF.
        change->clear = static_cast<uint16_t>(~word);
        return true;
    }
    std::vector<std::string> items;
    // Empty items are kept, so a doubled or trailing comma ends as an unknown flag in flag_bit
    // instead of being passed over.
    for (size_t start = 0;;) {
        size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    size_t signed_items = 0;
    for (const std::string& item : items)
        if (!item.empty() && (item[0] == '+' || item[0] == '-')) ++signed_items;
    // A mixed list is refused because a plain name asks to replace the word and a signed one to
    // alter it.
    if (signed_items != 0 && signed_items != items.size()) {
        fail("--flags: give either the whole list or a sign on every name, not both");
        return false;
    }
    if (signed_items == 0) {
        // A plain list replaces the word: everything is cleared but the bits named below.
        // interrupt,paging_off ends with set 0x0014 and clear 0xFFEB. "none" counts only when it
        // stands alone; within a longer list it is an unknown flag.
        change->clear = 0xFFFF;
        if (items.size() == 1 && folded(items[0]) == "none") return true;
    }
    for (const std::string& item : items) {
        bool sign = signed_items != 0;
        std::string name = sign ? item.substr(1) : item;
        uint16_t bit = 0;
        if (!flag_bit(name, &bit)) return false;
        // Each item takes its bit out of the opposite mask, so the last mention of a flag wins:
        // +interrupt,-interrupt clears it.
        if (sign && item[0] == '-') {
            change->clear |= bit;
            change->set &= static_cast<uint16_t>(~bit);
        } else {
            change->set |= bit;
            change->clear &= static_cast<uint16_t>(~bit);
        }
    }
    return true;
}

// Names the set bits, separated by commas, or gives "-" when there are none.
std::string flags_text(uint16_t flags) {
    std::string out;
    uint16_t named = 0;
    for (const FlagName& f : FLAGS) {
        named |= f.bit;
        if (flags & f.bit) out += std::string(out.empty() ? "" : ",") + f.name;
    }
    // Bits without a name are gathered into one hex number so that none is hidden: 0x0414 shows as
    // interrupt,paging_off,0x0400.
    if (flags & ~named) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%04x", flags & ~named);
        out += std::string(out.empty() ? "" : ",") + hex;
    }
    return out.empty() ? "-" : out;
}

// The heading and the rows both use this width; they line up only as long as they share it.
constexpr size_t USER_COLUMNS = 20;

// A value past the end of the table is shown as its number, since a record may hold any value its
// field has room for.
std::string named(int value, const char* const* names, int count) {
    return value < count ? names[value] : std::to_string(value);
}

// One line a node, 80 columns for the usual names and flags: the action carries its detail
// (the external program's number, say) as "/N" when there is one.
void show_node(int node, const HostNodeRecord& r, const std::vector<std::string>& names) {
    std::string user = "-";
    if (r.node_user != 0) {
        user = "#" + std::to_string(r.node_user);
        // User numbers start at 1 and the list at 0, so the last valid number equals names.size().
        // A number beyond the directory is shown without a name.
        if (r.node_user <= names.size()) {
            const std::string& name = names[r.node_user - 1];
            user += " " + (name.empty() ? std::string("(deleted)") : shown_text(name, false));
        }
    }
    std::string action = named(r.action, NODE_ACTION_NAMES, NODE_ACTION_COUNT);
    if (r.detail) action += "/" + std::to_string(r.detail);
    // Padded by characters on screen, not bytes: names may hold UTF-8.
    size_t width = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and take no column. "#3 é" is 5 bytes
    // but 4 columns, so 16 spaces follow.
    for (unsigned char c : user)
        width += (c & 0xC0) != 0x80;
    // A longer user is not cut; it pushes the rest of its line to the right.
    if (width < USER_COLUMNS) user.append(USER_COLUMNS - width, ' ');
    printf("%4d %-17s %s %-18s %5u %s", node,
           named(r.status, NODE_STATUS_NAMES, NODE_STATUS_COUNT).c_str(), user.c_str(),
           action.c_str(), r.connect_rate, flags_text(r.flags).c_str());
    if (r.error_count) printf("  errors %u", r.error_count);
    if (r.extra) printf("  extra 0x%08x", r.extra);
    printf("\n");
}

void show_heading() {
    printf("%4s %-17s %-*s %-18s %5s %s\n", "node", "status", static_cast<int>(USER_COLUMNS),
           "user", "action/detail", "rate", "flags");
}

// The way out for a node that a call left in use: see HELP.
int free_node(const Board& board, int node, const std::vector<std::string>& names) {
    // The run record decides the way. With one, finish_run ends the call it describes; without
    // one, nothing tells whose call it was, so the node is set waiting only if no credit change
    // lies in its directory.
    RunRecord run;
    bool exists = false;
    if (!run_read(board, node, &run, &exists)) return EXIT_FAILED;
    if (exists) {
        switch (run_life(run)) {
        case RunLife::RUNNING:
            // Finishing a live call would take the node from under a door that is still in use.
            fail("node %d is in use: %s is still running; end that call first", node,
                 run_text(run).c_str());
            return EXIT_FAILED;
        case RunLife::ELSEWHERE:
            // run_life cannot tell here whether the process still runs, so the sysop's command is
            // taken as the answer and the note says so.
            note("fenwold-host: node %d is held by %s, which cannot be checked from this "
                 "machine; finishing its call on your word",
                 node, run_text(run).c_str());
            break;
        case RunLife::ENDED:
            note("fenwold-host: node %d was left in use by %s, which has ended; finishing its "
                 "call",
                 node, run_text(run).c_str());
            break;
        }
        if (!finish_run(board, run, true)) return EXIT_FAILED;
    } else {
        HostNodeRecord rec;
        if (!node_read(board, node, &rec)) return EXIT_FAILED;
        // Quiet counts as in use, as it does in cmd_run. Any other status is left untouched and is
        // a success, so free can be repeated.
        if (rec.status != NODE_IN_USE && rec.status != NODE_QUIET) {
            printf("Node %d is not in use; nothing to free.\n", node);
            return 0;
        }
        std::string moduser = board.node_dir(node) + "MODUSER.DAT";
        // Above 0 the file is there, below 0 that cannot be told. Both are refused: the file holds
        // some caller's credit change, and cmd_run will not start a call on this node while it is
        // there.
        int left = plat_name_exists(moduser.c_str());
        if (left != 0) {
            fail("%s %s; no run of this tool recorded whose it is: add it to that caller's "
                 "credits by hand (host/users.txt) and delete it, or delete it, then free the "
                 "node",
                 moduser.c_str(), left > 0 ? "is there" : "may be there (it cannot be looked at)");
            return EXIT_FAILED;
        }
        // These are the values cmd_run also falls back on for a node that was not in use before
        // the call. The user, rate and flags stay, so the line shown below may still name the last
        // user.
        if (!node_update(board, node, [&](HostNodeRecord& r) {
                r.status = NODE_WAITING_FOR_CALL;
                r.action = ACTION_AT_MAIN_MENU;
                r.detail = 0;
                return true;
            }))
            return EXIT_FAILED;
        note("fenwold-host: node %d was in use by user #%u with no run of this tool on it; it "
             "waits for a call now",
             node, static_cast<unsigned>(rec.node_user));
    }
    HostNodeRecord now;
    // Read again from the file, because finish_run or the update above has changed the record
    // since.
    if (!node_read(board, node, &now)) return EXIT_FAILED;
    show_heading();
    show_node(node, now, names);
    return 0;
}

} // namespace

int cmd_node(const Args& args) {
    // Tested before the general count below, which refuses three words.
    if (args.positional.size() == 3 && args.positional[2] == "free") {
        if (!args.options.empty()) {
            fail("free takes no options (see --help)");
            return EXIT_USAGE;
        }
        Board board;
        std::vector<std::string> names;
        int64_t v;
        // The board comes before the node number, whose upper limit is board.config.nodes.
        if (!board_open(args.positional[0], &board) || !directory_names(board, &names))
            return EXIT_FAILED;
        if (!parse_number(args.positional[1], 1, board.config.nodes, "the node number", &v))
            return EXIT_USAGE;
        return free_node(board, static_cast<int>(v), names);
    }
    if (args.positional.empty() || args.positional.size() > 2) {
        fail("node takes a board directory and a node number (see --help)");
        return EXIT_USAGE;
    }
    Board board;
    std::vector<std::string> names;
    if (!board_open(args.positional[0], &board) || !directory_names(board, &names))
        return EXIT_FAILED;
    if (args.positional.size() == 1) {
        // An option without a node is refused, not applied to every node.
        if (!args.options.empty()) {
            fail("name the node to change (see --help)");
            return EXIT_USAGE;
        }
        show_heading();
        for (int n = 1; n <= board.config.nodes; ++n) {
            HostNodeRecord rec;
            // The list stops at the first record that cannot be read; the lines before it are
            // already printed.
            if (!node_read(board, n, &rec)) return EXIT_FAILED;
            show_node(n, rec, names);
        }
        return 0;
    }
    int64_t v;
    if (!parse_number(args.positional[1], 1, board.config.nodes, "the node number", &v))
        return EXIT_USAGE;
    const int node = static_cast<int>(v);

    // Every value is checked before the record is locked; then only the named fields change.
    int64_t status = -1, action = -1, detail = -1, user = -1, rate = -1;
    // Both masks start at 0, which changes nothing.
    FlagChange flags;
    bool change_flags = false;
    if (const std::string* s = args.value("status"))
        if (!parse_named(*s, NODE_STATUS_NAMES, NODE_STATUS_COUNT, "--status", 255, &status))
            return EXIT_USAGE;
    if (const std::string* s = args.value("action"))
        if (!parse_named(*s, NODE_ACTION_NAMES, NODE_ACTION_COUNT, "--action", 255, &action))
            return EXIT_USAGE;
    if (const std::string* s = args.value("detail"))
        if (!parse_number(*s, 0, UINT16_MAX, "--detail", &detail)) return EXIT_USAGE;
    if (const std::string* s = args.value("rate"))
        if (!parse_number(*s, 0, UINT16_MAX, "--rate", &rate)) return EXIT_USAGE;
    if (const std::string* s = args.value("user")) {
        if (!s->empty() && (*s)[0] >= '0' && (*s)[0] <= '9') {
            // 0 is allowed as a number and puts nobody on the node, shown as "-". From
            // directory_user below, 0 means that the name was not found.
            if (!parse_number(*s, 0, UINT16_MAX, "--user", &user)) return EXIT_USAGE;
        } else if ((user = directory_user(board, *s)) == 0) {
            return EXIT_USAGE;
        }
    }
    if (const std::string* s = args.value("flags")) {
        if (!parse_flags(*s, &flags)) return EXIT_USAGE;
        change_flags = true;
    }

    HostNodeRecord rec;
    // Without options the record is only read, so showing a node never writes to it.
    bool ok = args.options.empty()
                  ? node_read(board, node, &rec)
                  : node_update(board, node, [&](HostNodeRecord& r) {
                        // -1 marks an option that was not given. The parsers accept nothing below
                        // 0 and limit each value to its field, so the casts lose nothing.
                        if (status >= 0) r.status = static_cast<uint8_t>(status);
                        if (action >= 0) r.action = static_cast<uint8_t>(action);
                        if (detail >= 0) r.detail = static_cast<uint16_t>(detail);
                        if (user >= 0) r.node_user = static_cast<uint16_t>(user);
                        if (rate >= 0) r.connect_rate = static_cast<uint16_t>(rate);
                        // Worked out from the flags as they are in the update, so signed names
                        // keep a bit that a door has set in the meantime.
                        if (change_flags)
                            r.flags = static_cast<uint16_t>((r.flags & ~flags.clear) | flags.set);
                        // Copied inside the update, so what is shown is the record as this command
                        // left it, not a later state.
                        rec = r;
                        return true;
                    });
    if (!ok) return EXIT_FAILED;
    show_heading();
    show_node(node, rec, names);
    return 0;
}

// The number of words depends on the form (BOARD, BOARD N, BOARD N free), so cmd_node checks it
// itself.
const Command CMD_NODE = {"node",
                          "show the nodes, or set a node's status, action, user, rate and flags",
                          HELP,
                          {{"status", true},
                           {"action", true},
                           {"detail", true},
                           {"user", true},
                           {"rate", true},
                           {"flags", true}},
                          0,
                          {},
                          "",
                          cmd_node};
