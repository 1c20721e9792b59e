// The Ctrl-P dialogue: a one-line message to the user on another node, or to every active node.
//
// Every decision is made on records read without a lock; the node may change before delivery,
// and send_node_message reads the record again before it marks it.
#include <cstdio>

#include "user_names.h"

#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr int16_t MESSAGE_LINE_MAX = 70;

bool sysop_viewer() {
    return door.user_access >= SYSOP_LEVEL;
}

// A node whose record could not be read counts as not in use.
bool read_in_use(uint8_t node, NodeRecord* rec) {
    return read_node(node, rec, false) && rec->status == STATUS_IN_USE;
}

// Reads the message line; false when the user entered nothing.
bool read_message_line(char line[256]) {
    line[0] = 0;
    put_text("\1_\1y\1hMessage: ");
    return edit_line(line, MESSAGE_LINE_MAX, INPUT_COLOUR_FIELD) != 0;
}

void message_one_node(uint8_t target, const char* sender) {
    if (target == 0 || target > door.node_total) return;
    NodeRecord rec{};
    bool readable = read_node(target, &rec, false).ok();
    if ((!readable || rec.status != STATUS_IN_USE) && !sysop_viewer()) {
        put_format("\r\n\1_\1w\1hNode %d is not in use.\r\n", target);
        return;
    }
    if (target == door.node_number) {
        put_text("\r\nThere's no need to send a message to yourself.\r\n");
        return;
    }
    if (readable && (rec.flags & FLAG_PAGING_OFF) && !sysop_viewer()) {
        const char* name =
            (rec.flags & FLAG_ANONYMOUS) ? "UNKNOWN USER" : name_text((int16_t)rec.node_user);
        put_format("\r\n\1r\1h\1iDon't bug %s.\1n\r\n", name);
        return;
    }
    char line[256];
    if (!read_message_line(line)) return;
    char message[512]; // "\1" "4" is the code byte 0x01 and then the digit 4
    std::snprintf(message, sizeof message,
                  "\a\1_\1w\1hNode %2d: \1g%s\1n\1g sent you a message:\r\n\1w\1h\1"
                  "4%s\1n\r\n",
                  door.node_number, sender, line);
    (void)send_node_message(target, message); // its message told the caller
}

void message_all_nodes(const char* sender) {
    char line[256];
    if (!read_message_line(line)) return;
    char message[512]; // "\1" "4" is the code byte 0x01 and then the digit 4
    std::snprintf(message, sizeof message,
                  "\a\1_\1w\1hNode %2d: \1g%s\1n\1g sent all nodes a message:\r\n\1w\1h\1"
                  "4%s\1n\r\n",
                  door.node_number, sender, line);
    for (int n = 1; n <= door.node_total; n++) {
        if (n == door.node_number) continue;
        NodeRecord rec{};
        if (!read_node((uint8_t)n, &rec, false)) continue;
        bool listed = rec.status == STATUS_IN_USE || (sysop_viewer() && rec.status == STATUS_QUIET);
        if (listed && (sysop_viewer() || !(rec.flags & FLAG_PAGING_OFF)))
            (void)send_node_message((uint8_t)n, message);
    }
}

} // namespace

void node_message_dialog() {
    NodeRecord own{};
    // Without the own record nobody can tell whether its user is anonymous: name nobody then.
    bool own_read = read_node(door.node_number, &own, false).ok();
    const char* sender =
        (!own_read || (own.flags & FLAG_ANONYMOUS)) ? "UNKNOWN USER" : door.user_name;
    wrap_carry[0] = 0; // no word from earlier typing enters the message line

    // A default that has left the board (or gone quiet) is dropped, for sysops too.
    if (last_node_messaged != 0) {
        NodeRecord rec{};
        if (!read_in_use(last_node_messaged, &rec)) last_node_messaged = 0;
    }
    if (list_active_nodes(false) == 0) return;

    put_format("\r\n\1n\1gNumber of node to send message to, \1w\1hA\1n\1gll, or "
               "\1w\1hQ\1n\1guit [%u]: \1w\1h",
               (unsigned)last_node_messaged);
    uint16_t choice = (uint16_t)choose_key("QA", door.node_total);
    if (choice == 0) {
        message_one_node(last_node_messaged, sender);
    } else if (choice & 0x8000) {
        last_node_messaged = (uint8_t)(choice & 0x7FFF);
        message_one_node(last_node_messaged, sender);
    } else if (choice == 'A') {
        message_all_nodes(sender);
    }
}

} // namespace dkit
