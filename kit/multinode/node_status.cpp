// Who is on the board: one coloured line per node, as far as the viewer may see.
#include "node_records.h"
#include "user_names.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr uint8_t ATTR_NODE_NUMBER = 15;
constexpr uint8_t ATTR_NAME = 10;
constexpr uint8_t ATTR_TEXT = 2;
constexpr uint8_t ATTR_ERRORS = 140;

// This mask only decides whether put_public_letters opens a bracket. A flag added here without a
// matching letter test there would print an empty " ()", and a letter tested there but absent here
// would show only beside another one.
constexpr uint16_t PUBLIC_LETTERS =
    FLAG_MARK_L | FLAG_USER_MSG_WAITING | FLAG_PAGING_OFF | FLAG_MARK_A | FLAG_NODE_MSG_WAITING;
// The Q for a quiet node has no bit here because it comes from the record's status, so
// put_sysop_letters tests that separately.
constexpr uint16_t SYSOP_LETTERS =
    FLAG_ANONYMOUS | FLAG_INTERRUPT | FLAG_MARK_U | FLAG_MARK_R | FLAG_MARK_E | FLAG_MARK_D;

// Signed, as the level always was: values from 128 up are below the sysop's.
bool sysop_viewer() {
    return door.user_access >= SYSOP_LEVEL;
}

// Texts of the actions that need nothing filled in, by action number; put_action does the rest.
const char* const ACTION_TEXTS[] = {
    "at main menu",
    "reading messages",
    "reading mail",
    "sending mail",
    "reading text files",
    "reading sent mail",
    "posting message",
    "posting auto-message",
    nullptr, // 8: external program
    "changing defaults",
    "at transfer menu",
    "downloading",
    "uploading",
    "transferring bidirectional",
    "listing files",
    "logging on",
    nullptr, // 16: local chat
    nullptr, // 17: multinode chat
    nullptr, // 18: guru chat
    "in chat section",
    "performing sysop activities",
    "transferring QWK packet",
};
// An entry's position in the table is its action number, so a new text goes at the end or replaces
// a nullptr; one inserted in the middle would shift all those after it.
constexpr unsigned ACTION_TEXT_COUNT = sizeof ACTION_TEXTS / sizeof ACTION_TEXTS[0];

// detail is the program's number counted from 1, and 0 means the user is still at the menu. Zero
// must return before the subtraction below, which would wrap it to 65535.
void put_external_program(uint16_t detail) {
    if (detail == 0) {
        put_text("at external program menu");
        return;
    }
    put_text("running ");
    uint16_t index = (uint16_t)(detail - 1);
    const char* name = nullptr;
    // The number comes from the node's record, so it is checked against this door's own list. A
    // number past the list, a missing list or an empty name gives the general words instead.
    if (index < door.external_count && door.external_names) name = door.external_names[index];
    put_text(name && name[0] ? name : "external program");
}

// The meaning of detail depends on the action: a program number, a chat channel, a node or a
// device. Actions that need such a value, or a name from door, return from the switch; the rest
// fall through to the table.
void put_action(const NodeRecord& rec) {
    switch (rec.action) {
    case ACTION_EXTERNAL_PROGRAM:
        put_external_program(rec.detail);
        return;
    case ACTION_LOCAL_CHAT:
        put_format("in local chat with %s", door.operator_name);
        return;
    case ACTION_MULTINODE_CHAT:
        if (rec.detail == 0) {
            put_text("in multinode global chat channel");
            return;
        }
        // The low byte is the channel, and any of bits 8 to 12 adds the star: a detail of 0x0103
        // prints "channel 3*".
        put_format("in multinode chat channel %d", rec.detail & 0xFF);
        if (rec.detail & 0x1F00) put_char('*');
        return;
    case ACTION_GURU_CHAT:
        put_format("chatting with %s", door.guru_name);
        return;
    case ACTION_PRIVATE_CHAT:
        put_format("in private chat with node %u", (unsigned)rec.detail);
        return;
    case ACTION_PAGING_NODE:
        put_format("paging node %u for private chat", (unsigned)rec.detail);
        return;
    case ACTION_RETRIEVING_FROM_DEVICE:
        put_format("retrieving from device #%d", rec.detail);
        return;
    default:
        break;
    }
    // Numbers past the table and its nullptr entries print as the bare action number, so an
    // unknown action still shows something.
    if (rec.action < ACTION_TEXT_COUNT && ACTION_TEXTS[rec.action])
        put_text(ACTION_TEXTS[rec.action]);
    else
        put_format("%d", rec.action);
}

// detail holds the expected end of a download in minutes after midnight.
void put_download_eta(uint16_t detail) {
    // 815 minutes is hour 13, minute 35, and prints "01:35 pm". Hour 0 is shown as 12, so 5
    // minutes prints "12:05 am", while 720 prints "12:00 pm".
    unsigned hours = detail / 60u, minutes = detail % 60u;
    const char* suffix = hours < 12 ? "am" : "pm";
    unsigned shown = hours == 0 ? 12 : hours > 12 ? hours - 12 : hours;
    put_format(" ETA %02d:%02d %s", (int)shown, (int)minutes, suffix);
}

// Whether a node's line shows its user's name from the user directory.
bool shows_name(const NodeRecord& rec) {
    bool user_part = rec.status == STATUS_IN_USE || (rec.status == STATUS_QUIET && sysop_viewer());
    return user_part && !((rec.flags & FLAG_ANONYMOUS) && !sysop_viewer());
}

// names: the list's names read beforehand; nullptr looks the name up.
void put_user_part(const NodeRecord& rec, const UserNames* names) {
    set_attribute(ATTR_NAME);
    if ((rec.flags & FLAG_ANONYMOUS) && !sysop_viewer())
        put_text("UNKNOWN USER");
    else
        put_text(names ? name_in(*names, (int16_t)rec.node_user)
                       : name_text((int16_t)rec.node_user));
    set_attribute(ATTR_TEXT);
    put_text(" ");
    put_action(rec);
    if (rec.connect_rate == 0)
        put_text(" locally");
    else
        put_format(" at %ubps", (unsigned)rec.connect_rate);
    if (rec.action == ACTION_DOWNLOADING) put_download_eta(rec.detail);
}

void put_status(const NodeRecord& rec, const UserNames* names) {
    switch (rec.status) {
    case STATUS_WAITING_FOR_CALL:
        put_text("Waiting for call");
        break;
    case STATUS_AT_LOGON:
        put_text("At logon prompt");
        break;
    case STATUS_NEW_USER:
        set_attribute(ATTR_NAME);
        put_text("New user");
        set_attribute(ATTR_TEXT);
        put_text(" applying for access ");
        if (rec.connect_rate == 0)
            put_text("Locally");
        else
            put_format("at %ubps", (unsigned)rec.connect_rate);
        break;
    case STATUS_IN_USE:
        put_user_part(rec, names);
        break;
    case STATUS_QUIET:
        if (sysop_viewer())
            put_user_part(rec, names);
        else
            put_text("Waiting for call");
        break;
    case STATUS_OFFLINE:
        put_text("Offline");
        break;
    case STATUS_NETWORKING:
        put_text("Networking");
        break;
    case STATUS_WAITING_FOR_NODES:
        put_text("Waiting for all nodes to become inactive");
        break;
    case STATUS_EVENT_RUNNING:
        put_text("Running external event");
        break;
    case STATUS_EVENT_AWAIT_NODE:
        put_format("Waiting for node %d to finish external event", rec.detail);
        break;
    default:
        break; // statuses without a name have no text
    }
}

void put_public_letters(uint16_t flags) {
    if (!(flags & PUBLIC_LETTERS)) return;
    put_text(" (");
    if (flags & FLAG_MARK_A) put_char('A');
    if (flags & FLAG_MARK_L) put_char('L');
    // Both kinds of waiting message share one M, so a node with both marks still prints " (M)".
    if (flags & (FLAG_USER_MSG_WAITING | FLAG_NODE_MSG_WAITING)) put_char('M');
    if (flags & FLAG_PAGING_OFF) put_char('P');
    put_char(')');
}

// Does not test the viewer itself; the caller must. A here means anonymous, unlike the A in the
// public letters. A quiet node without any of these flags still gets " [Q]".
void put_sysop_letters(const NodeRecord& rec) {
    uint16_t flags = rec.flags;
    if (!(flags & SYSOP_LETTERS) && rec.status != STATUS_QUIET) return;
    put_text(" [");
    if (flags & FLAG_ANONYMOUS) put_char('A');
    if (flags & FLAG_INTERRUPT) put_char('I');
    if (flags & FLAG_MARK_R) put_char('R');
    if (flags & FLAG_MARK_U) put_char('U');
    if (rec.status == STATUS_QUIET) put_char('Q');
    if (flags & FLAG_MARK_E) put_char('E');
    if (flags & FLAG_MARK_D) put_char('D');
    put_char(']');
}

void print_node_line(uint8_t node, const NodeRecord& rec, const UserNames* names) {
    set_attribute(ATTR_NODE_NUMBER);
    put_format("Node %2d: ", node);
    set_attribute(ATTR_TEXT);
    put_status(rec, names);
    put_public_letters(rec.flags);
    if (sysop_viewer()) {
        put_sysop_letters(rec);
        if (rec.error_count != 0) {
            set_attribute(ATTR_ERRORS);
            put_format(" %d error%s", rec.error_count, rec.error_count >= 2 ? "s" : "");
        }
    }
    put_char('\n');
}

bool listed(int n, const NodeRecord& rec, bool include_own) {
    if (n == door.node_number) return include_own;
    return rec.status == STATUS_IN_USE || (sysop_viewer() && rec.status == STATUS_QUIET);
}

} // namespace

void print_node_status(uint8_t node, NodeRecord rec) {
    print_node_line(node, rec, nullptr);
}

// The records are read without their locks, as a look at who is on line needs none, all in one
// read of NODE.DAB; the names of the users they show in one hold of the user directory. On a
// network mount every read and every open is a round trip to the server: two reads instead of
// one for each record and an open, a lock and a read for each name. A record the one read did
// not bring (a NODE.DAB shorter than the board's nodes) is read by itself, with read_node's
// retries and message, in its place in the list.
int16_t list_active_nodes(bool include_own) {
    put_char('\n');
    NodeRecords all;
    read_node_records(&all);
    int16_t wanted[USER_NAMES_MOST];
    int wanted_count = 0;
    for (size_t i = 0; i < all.whole; i++) {
        NodeRecord rec{};
        node_record(all, (int)i + 1, &rec);
        if (listed((int)i + 1, rec, include_own) && shows_name(rec))
            wanted[wanted_count++] = (int16_t)rec.node_user;
    }
    UserNames names;
    read_user_names(wanted, wanted_count, &names);

    int16_t count = 0;
    for (int n = 1; n <= door.node_total; n++) {
        NodeRecord rec{};
        // A record that could not be read is left out: nothing is shown that was not read.
        if (!node_record(all, n, &rec)) continue;
        if (!listed(n, rec, include_own)) continue;
        print_node_line((uint8_t)n, rec, &names);
        if (n == door.node_number) continue;
        if (last_node_messaged == 0) last_node_messaged = (uint8_t)n;
        count++;
    }
    if (count == 0) put_text("\1nNo other active nodes.\r\n");
    return count;
}

} // namespace dkit
