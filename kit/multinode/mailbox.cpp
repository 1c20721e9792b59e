// User and node mailboxes, and the door's check-in with its own node record.
//
// A mailbox is a plain file of concatenated message texts under the data directory. Senders
// append and only then raise the mark in the recipient's node record, so a reader that sees a
// mark always finds the message. Every mailbox access holds the file deny-all through nopen, so
// an append and a read-and-empty never overlap.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kit_errors.h"
#include "kit_state.h"
#include "kit_text.h"
#include "node_records.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

// A reader takes at most this much of a mailbox at once; a node mailbox never holds more.
constexpr int32_t MAILBOX_LIMIT = 32767;
constexpr size_t MAILBOX_PATH_SIZE = 256;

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
    return rec.status == STATUS_IN_USE || rec.status == STATUS_QUIET;
}

// Sets and clears flag bits of a node's record under its lock, on a freshly read copy: only the
// flags change, every other byte goes back as it was read. A failed read writes nothing.
void change_flags(uint8_t node, uint16_t set, uint16_t clear) {
    NodeRecord rec{};
    if (!read_node(node, &rec, true)) {
        (void)unlock_node(node); // released in any case; nothing was written
        return;
    }
    rec.flags = (uint16_t)((rec.flags | set) & ~clear);
    (void)write_node(node, rec); // its message said it; the mailbox itself is in order
}

// Appends texts[0..count) to a mailbox in one hold of it, in their order: how many went in whole.
// At the first that did not, the kind's message for it (its length as its own append would say)
// and the count so far; the bytes written stay. A node mailbox takes no more than its reader
// shows at once: a node that does not read its messages cannot be flooded past that, and nothing
// sent is lost.
int append_to_mailbox(const char* path, const char* const* texts, int count, Box kind,
                      unsigned node = 0) {
    PlatFile f(nopen_fd(path, O_WRONLY | O_CREAT | O_APPEND));
    if (!f.is_open()) {
        if (kind == Box::USER)
            put_format("\aError opening/creating %s for creat/append access\r\n",
                       ShownPath(path).text);
        else
            print_plain("Couldn't open %s for append\r\n", ShownPath(path).text);
        return 0;
    }
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += std::strlen(texts[i]);
    if (kind == Box::NODE) {
        int32_t held = plat_file_size(f.fd);
        if (held < 0 || (int64_t)held + (int64_t)total > MAILBOX_LIMIT) {
            f.close();
            print_plain("Node %u's messages are full (%ld bytes wait unread); try again later\r\n",
                        node, (long)held);
            if (held < 0)
                set_error(ERROR_READ_FAILED, "cannot read the size of %s", ShownPath(path).text);
            else
                set_error(ERROR_FULL, "%s is full: %ld bytes wait unread", ShownPath(path).text,
                          (long)held);
            return 0;
        }
    }
    // Texts that fit together go in one write: on a network mount each write is a round trip.
    char joined[1024];
    int whole = 0;
    if (count > 1 && total <= sizeof joined) {
        size_t at = 0;
        for (int i = 0; i < count; i++) {
            size_t len = std::strlen(texts[i]);
            std::memcpy(joined + at, texts[i], len);
            at += len;
        }
        size_t put = plat_write_full(f.fd, joined, total);
        for (size_t end = 0; whole < count; whole++) {
            end += std::strlen(texts[whole]);
            if (end > put) break;
        }
    } else {
        for (; whole < count; whole++) {
            size_t len = std::strlen(texts[whole]);
            if (plat_write_full(f.fd, texts[whole], len) != len) break;
        }
    }
    if (whole < count) {
        unsigned len = (unsigned)std::strlen(texts[whole]);
        set_error(ERROR_WRITE_FAILED, "cannot write %u bytes to %s: %s", len, ShownPath(path).text,
                  plat_error_text(PLAT_OTHER_ERROR, errno));
        f.close();
        if (kind == Box::USER)
            put_format("\aError writing %u bytes to %s\r\n", len, ShownPath(path).text);
        else
            print_plain("Error writing %u bytes to %s\r\n", len, ShownPath(path).text);
    }
    return whole;
}

// Moves the bytes from `from` to the end of the file to its start and cuts the file there. A
// stop half-way leaves some bytes twice, none lost.
bool drop_front(int fd, int64_t from, int64_t length) {
    char buf[16384];
    int64_t to = 0;
    for (int64_t at = from; at < length;) {
        size_t want =
            (size_t)(length - at < (int64_t)sizeof buf ? length - at : (int64_t)sizeof buf);
        size_t got = plat_read_at(fd, at, buf, want);
        if (got != want || plat_write_at(fd, to, buf, got) != got) return false;
        at += (int64_t)got;
        to += (int64_t)got;
    }
    return plat_truncate(fd, to);
}

// The kind's words for a mailbox that could not be read (or kept) whole.
void say_not_read(Box kind, const char* path, int64_t length) {
    if (kind == Box::USER)
        put_format("\aError reading %ld bytes from %s\r\n", (long)length, ShownPath(path).text);
    else
        print_plain("Couldn't read %ld bytes from %s\r\n", (long)length, ShownPath(path).text);
}

// Reads a mailbox and empties it. Null when nothing waits or it could not be read; a mailbox that
// could not be read is left as it was, with the kind's message. A mailbox longer than the reader
// takes at once gives its first part, up to the last line end in it, and keeps the rest at its
// start for the next look (*rest_waits); the message tells the mailbox's true size.
MailText take_mailbox(const char* path, Box kind, bool* rest_waits, bool* failed) {
    *rest_waits = false;
    *failed = true;
    int32_t held = 0;
    if (!plat_find_file(path, &held) || held < 1) {
        *failed = false; // nothing waits
        return nullptr;
    }
    PlatFile f(nopen_fd(path, O_RDWR));
    if (!f.is_open()) {
        if (kind == Box::USER)
            put_format("\aError opening %s for read/write access\r\n", ShownPath(path).text);
        else
            print_plain("Couldn't open %s for read/write\r\n", ShownPath(path).text);
        return nullptr;
    }
    int64_t length = plat_file_size(f.fd);
    int64_t take = length > MAILBOX_LIMIT ? MAILBOX_LIMIT : length;
    MailText text(take >= 0 ? static_cast<char*>(std::malloc((size_t)take + 1)) : nullptr);
    if (take >= 0 && !text) {
        set_error(ERROR_NO_MEMORY, "cannot allocate %ld bytes for %s", (long)(take + 1),
                  ShownPath(path).text);
        f.close();
        if (kind == Box::USER)
            put_format("\aError allocating %ld bytes of memory for %s\r\n", (long)(take + 1),
                       ShownPath(path).text);
        else
            print_plain("Couldn't allocate %lu bytes for %s\r\n", (unsigned long)(take + 1),
                        ShownPath(path).text);
        return nullptr;
    }
    if (take < 0 || plat_read_at(f.fd, 0, text.get(), (size_t)take) != (size_t)take) {
        set_error(ERROR_READ_FAILED, "cannot read %ld bytes from %s", (long)length,
                  ShownPath(path).text);
        f.close();
        text.reset();
        say_not_read(kind, path, length);
        return nullptr;
    }
    if (take < length) {
        // Cut after a line end, and never between an attribute code and its code byte.
        int64_t cut = take;
        while (cut > 0 && text.get()[cut - 1] != '\n')
            cut--;
        if (cut == 0) {
            cut = take;
            if (text.get()[cut - 1] == 1) cut--;
        }
        if (!drop_front(f.fd, cut, length)) {
            set_error(ERROR_WRITE_FAILED, "cannot keep the rest of %s at its start",
                      ShownPath(path).text);
            f.close();
            text.reset();
            say_not_read(kind, path, length);
            return nullptr;
        }
        f.close();
        text.get()[cut] = 0;
        *rest_waits = true;
        *failed = false;
        if (kind == Box::USER)
            put_format("\a%s holds %ld bytes, more than is shown at once: %ld now, the rest "
                       "next time\r\n",
                       ShownPath(path).text, (long)length, (long)cut);
        else
            print_plain("%s holds %ld bytes, more than is shown at once: %ld now, the rest next "
                        "time\r\n",
                        ShownPath(path).text, (long)length, (long)cut);
        return text;
    }
    plat_truncate(f.fd, 0);
    f.close();
    text.get()[length] = 0;
    *failed = false;
    return text;
}

} // namespace

Status send_user_message(uint16_t user, const char* text) {
    return send_user_messages(user, &text, 1);
}

Status send_user_messages(uint16_t user, const char* const* texts, int count) {
    if (count <= 0) return {};
    char path[MAILBOX_PATH_SIZE];
    user_mailbox_path(user, path);
    int sent = append_to_mailbox(path, texts, count, Box::USER);
    Status status = sent < count ? last_failure() : Status();
    // User 1 gets the notices of failures; the sysop finds each of them in the log as well, even
    // when the mailbox could not take it.
    if (user == settings().notice_user) {
        for (int i = 0; i < sent; i++)
            sysop_log("notice to user %u: %.300s", (unsigned)user, texts[i]);
        if (sent < count)
            sysop_log("notice to user %u (not delivered): %.300s", (unsigned)user, texts[sent]);
    }
    if (sent > 0) {
        // The same user may be on line on several nodes: every one of them gets the mark. The
        // look is one read of every record; a record to mark is locked and read again by
        // change_flags.
        NodeRecords all;
        read_node_records(&all);
        for (int n = 1; n <= door.node_total; n++) {
            NodeRecord rec{};
            if (!node_record(all, n, &rec)) continue;
            if (rec.node_user == user && user_on_line(rec) && !(rec.flags & FLAG_USER_MSG_WAITING))
                change_flags((uint8_t)n, FLAG_USER_MSG_WAITING, 0);
        }
    }
    if (sent == count) return status;
    // The ones after a failed one each try on their own, as if sent one by one; the status is
    // the first failure's.
    for (int i = sent + 1; i < count; i++)
        (void)send_user_message(user, texts[i]);
    return status;
}

namespace {

// This node's mark was cleared: the key wait's event (key_wait.cpp) has told the door of what
// it marked, and a mark raised from now on is a message the door has not been told of, however
// soon it comes.
void message_shown(uint16_t flag) {
    kit_state().message_flags_seen &= (uint16_t)~flag;
}

} // namespace

Status show_user_messages(uint16_t user) {
    char path[MAILBOX_PATH_SIZE];
    user_mailbox_path(user, path);
    bool rest_waits = false;
    bool failed = false;
    MailText text = take_mailbox(path, Box::USER, &rest_waits, &failed);
    if (!text) return failed ? last_failure() : Status();
    // The mark is cleared only now that the mailbox is empty: a message that came in before the
    // emptying was read with the rest. While a rest waits the mark stays, for the next look.
    NodeRecord own{};
    if (read_node(door.node_number, &own, false)) {
        if (own.action == ACTION_AT_MAIN_MENU || own.action == ACTION_AT_TRANSFER_MENU)
            put_char('\n');
        if ((own.flags & FLAG_USER_MSG_WAITING) && !rest_waits) {
            change_flags(door.node_number, 0, FLAG_USER_MSG_WAITING);
            message_shown(FLAG_USER_MSG_WAITING);
        }
    }
    put_text(text.get());
    return {};
}

Status send_node_message(uint8_t node, const char* text) {
    char path[MAILBOX_PATH_SIZE];
    node_mailbox_path(node, path);
    if (append_to_mailbox(path, &text, 1, Box::NODE, node) != 1) return last_failure();
    NodeRecord rec{};
    if (read_node(node, &rec, false) && user_on_line(rec) && !(rec.flags & FLAG_NODE_MSG_WAITING))
        change_flags(node, FLAG_NODE_MSG_WAITING, 0);
    return {};
}

Status show_node_messages() {
    // Cleared first, every time: a message appended after this raises the mark again, so none is
    // left unmarked.
    change_flags(door.node_number, 0, FLAG_NODE_MSG_WAITING);
    message_shown(FLAG_NODE_MSG_WAITING);
    char path[MAILBOX_PATH_SIZE];
    node_mailbox_path(door.node_number, path);
    bool rest_waits = false;
    bool failed = false;
    MailText text = take_mailbox(path, Box::NODE, &rest_waits, &failed);
    if (rest_waits) change_flags(door.node_number, FLAG_NODE_MSG_WAITING, 0);
    if (text) put_text(text.get());
    return failed ? last_failure() : Status();
}

Status sync_node() {
    if (kit_over()) return session_end();
    NodeRecord own{};
    if (!read_node(door.node_number, &own, false)) return session_end();
    // All three tests use the one record, so what waits is shown before an interrupt ends the door.
    // A mailbox that could not be read said so; the node goes on.
    if (own.flags & FLAG_USER_MSG_WAITING) (void)show_user_messages((uint16_t)door.current_user);
    if (own.flags & FLAG_NODE_MSG_WAITING) (void)show_node_messages();
    if ((own.flags & FLAG_INTERRUPT) && !kit_over())
        return end_session(ERROR_INTERRUPTED, 0, "the host interrupted node %u",
                           (unsigned)door.node_number);
    return session_end();
}

} // namespace dkit
