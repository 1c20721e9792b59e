// User and node mailboxes, and the door's check-in with its own node record.
//
// A mailbox is a plain file of concatenated message texts under the data directory. Senders
// append and only then raise the mark in the recipient's node record, so a reader that sees a
// mark always finds the message. Every mailbox access holds the file deny-all through nopen, so
// an append and a read-and-empty never overlap.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dkit.h"
#include "platform.h"

namespace {

// Mailbox texts are read whole and never longer than this.
constexpr int32_t MAILBOX_LIMIT = 32767;
constexpr size_t MAILBOX_PATH_SIZE = 256;
// The user who receives the doors' failure notices.
constexpr uint16_t ERROR_NOTICE_USER_NUMBER = 1;

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};
using MailText = std::unique_ptr<char, FreeText>;

enum class Box { USER, NODE };

void user_mailbox_path(uint16_t user, char path[MAILBOX_PATH_SIZE]) {
    std::snprintf(path, MAILBOX_PATH_SIZE, "%sMSGS\\%4.4u.MSG", door.data_path, (unsigned)user);
}

void node_mailbox_path(uint8_t node, char path[MAILBOX_PATH_SIZE]) {
    std::snprintf(path, MAILBOX_PATH_SIZE, "%sMSGS\\N%3.3u.MSG", door.data_path, (unsigned)node);
}

bool user_on_line(const NodeRecord& rec) {
    return rec.status == IN_USE || rec.status == QUIET;
}

// Sets and clears flag bits of a node's record under its lock, on a freshly read copy: only the
// flags change, every other byte goes back as it was read. A failed read writes nothing.
void change_flags(uint8_t node, uint16_t set, uint16_t clear) {
    NodeRecord rec{};
    if (!read_node(node, &rec, true)) {
        unlock_node(node);
        return;
    }
    rec.flags = (uint16_t)((rec.flags | set) & ~clear);
    write_node(node, rec);
}

// Appends text to a mailbox. false, after the kind's message, when nothing or not all of it
// went in; the bytes written stay.
bool append_to_mailbox(const char* path, const char* text, Box kind) {
    PlatFile f(nopen(path, O_WRONLY | O_CREAT | O_APPEND));
    if (!f.is_open()) {
        if (kind == Box::USER)
            put_format("\aError opening/creating %s for creat/append access\r\n", path);
        else
            print_plain("Couldn't open %s for append\r\n", path);
        return false;
    }
    size_t len = std::strlen(text);
    if (plat_write_full(f.fd, text, len) != len) {
        f.close();
        if (kind == Box::USER)
            put_format("\aError writing %u bytes to %s\r\n", (unsigned)len, path);
        else
            print_plain("Error writing %u bytes to %s\r\n", (unsigned)len, path);
        return false;
    }
    return true;
}

// Reads a mailbox whole and empties it. Null when nothing waits or it could not be read; a
// mailbox that could not be read is left as it was, with the kind's message.
MailText take_mailbox(const char* path, Box kind) {
    if (file_length(path) < 1) return nullptr;
    PlatFile f(nopen(path, O_RDWR));
    if (!f.is_open()) {
        if (kind == Box::USER)
            put_format("\aError opening %s for read/write access\r\n", path);
        else
            print_plain("Couldn't open %s for read/write\r\n", path);
        return nullptr;
    }
    int32_t length = plat_file_size(f.fd);
    // Too long a mailbox is not even allocated for: it stays as it is, for the sysop to see to.
    bool fits = length >= 0 && length <= MAILBOX_LIMIT;
    MailText text(fits ? static_cast<char*>(std::malloc((size_t)length + 1)) : nullptr);
    if (fits && !text) {
        f.close();
        if (kind == Box::USER)
            put_format("\aError allocating %u bytes of memory for %s\r\n",
                       (unsigned)(uint16_t)(length + 1), path);
        else
            print_plain("Couldn't allocate %lu bytes for %s\r\n",
                        (unsigned long)(uint32_t)(length + 1), path);
        return nullptr;
    }
    if (!fits || plat_read_full(f.fd, text.get(), (size_t)length) != (size_t)length) {
        f.close();
        text.reset();
        if (kind == Box::USER)
            put_format("\aError reading %u bytes from %s\r\n", (unsigned)(uint16_t)length, path);
        else
            print_plain("Couldn't read %lu bytes from %s\r\n", (unsigned long)(uint32_t)length,
                        path);
        return nullptr;
    }
    plat_truncate(f.fd, 0);
    f.close();
    text.get()[length] = 0;
    return text;
}

} // namespace

void send_user_message(uint16_t user, const char* text) {
    char path[MAILBOX_PATH_SIZE];
    user_mailbox_path(user, path);
    bool sent = append_to_mailbox(path, text, Box::USER);
    // User 1 gets the notices of failures; the sysop finds each of them in the log as well, even
    // when the mailbox could not take it.
    if (user == ERROR_NOTICE_USER_NUMBER)
        sysop_log("notice to user 1%s: %.300s", sent ? "" : " (not delivered)", text);
    if (!sent) return;
    // The same user may be on line on several nodes: every one of them gets the mark.
    for (int n = 1; n <= door.node_total; n++) {
        NodeRecord rec{};
        if (!read_node((uint8_t)n, &rec, false)) continue;
        if (rec.node_user == user && user_on_line(rec) && !(rec.flags & FLAG_USER_MSG_WAITING))
            change_flags((uint8_t)n, FLAG_USER_MSG_WAITING, 0);
    }
}

void show_user_messages(uint16_t user) {
    char path[MAILBOX_PATH_SIZE];
    user_mailbox_path(user, path);
    MailText text = take_mailbox(path, Box::USER);
    if (!text) return;
    // The mark is cleared only now that the mailbox is empty: a message that came in before the
    // emptying was read with the rest.
    NodeRecord own{};
    if (read_node(door.node_number, &own, false)) {
        if (own.action == AT_MAIN_MENU || own.action == AT_TRANSFER_MENU) put_char('\n');
        if (own.flags & FLAG_USER_MSG_WAITING)
            change_flags(door.node_number, 0, FLAG_USER_MSG_WAITING);
    }
    put_text(text.get());
}

void send_node_message(uint8_t node, const char* text) {
    char path[MAILBOX_PATH_SIZE];
    node_mailbox_path(node, path);
    if (!append_to_mailbox(path, text, Box::NODE)) return;
    NodeRecord rec{};
    if (read_node(node, &rec, false) && user_on_line(rec) && !(rec.flags & FLAG_NODE_MSG_WAITING))
        change_flags(node, FLAG_NODE_MSG_WAITING, 0);
}

void show_node_messages() {
    // Cleared first, every time: a message appended after this raises the mark again, so none is
    // left unmarked.
    change_flags(door.node_number, 0, FLAG_NODE_MSG_WAITING);
    char path[MAILBOX_PATH_SIZE];
    node_mailbox_path(door.node_number, path);
    MailText text = take_mailbox(path, Box::NODE);
    if (text) put_text(text.get());
}

void sync_node() {
    NodeRecord own{};
    if (!read_node(door.node_number, &own, false)) return;
    // All three tests use the one record, so what waits is shown before an interrupt ends the door.
    if (own.flags & FLAG_USER_MSG_WAITING) show_user_messages((uint16_t)door.current_user);
    if (own.flags & FLAG_NODE_MSG_WAITING) show_node_messages();
    if (own.flags & FLAG_INTERRUPT) door_exit(0);
}
