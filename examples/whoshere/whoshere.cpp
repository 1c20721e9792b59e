// whoshere: a small multinode door built on DKIT alone. It lists the callers who are in this
// door on any node of the board, and passes one-line chat messages between them.
//
// Who is here is kept in WHOSHERE.DAT in the door's directory, one line per node. A node changes
// it only while holding WHOSHERE.LCK (a shared file opened deny-all, so the nodes take turns),
// and never in place: the new list goes to WHOSHERE.NEW, which is flushed to the disk and then
// renamed over the old one, so a crash at any point leaves either the old list or the new one,
// whole. A door that ends without leaving (a hang-up, a crash) leaves its line behind; every
// reader checks each line against the node's record, and the next change drops it.
//
// The chat goes through the kit's node messages: a line typed here is put in the mailbox of every
// other node in the door, and each node shows what waits for it as it comes: the kit's key wait
// tells the door when a message arrived, so the door never looks at the node file to wait.
// A status line on the bottom row (ANSI terminals) shows the node, the caller and the minutes
// left, brought up to date between keys.
//
// A host that gives no node records (another host's drop file, local mode: no NODE.DAB) leaves
// nothing to check a line against and no mailboxes: the door then shows its own caller alone,
// keeps no list and chats with nobody but the caller.
//
// `whoshere --local` runs the door at the console for the sysop, with no host.
#include <dkit/dkit.h>

#include <cstdio>
#include <cstring>
#include <ctime>

using namespace dkit;

namespace {

constexpr const char LIST_FILE[] = "WHOSHERE.DAT";
constexpr const char NEW_FILE[] = "WHOSHERE.NEW";
constexpr const char LOCK_FILE[] = "WHOSHERE.LCK";
// The list holds at most one line per node, and a board has at most 255 nodes.
constexpr int MAX_ENTRIES = 255;
constexpr size_t LINE_SIZE = 48; // "NNN UUUUU SSSSSSSSSSS " and a name of 25
constexpr size_t LIST_SIZE = MAX_ENTRIES * LINE_SIZE;
constexpr int16_t CHAT_MAX = 60;
// How long a key wait lasts before the door brings its status line up to date and asks whether
// the host wants the node back.
constexpr int32_t ROUND_MS = 15000;

struct Entry {
    uint8_t node = 0;
    uint16_t user = 0;
    int32_t since = 0; // calendar seconds
    char name[26] = "";
};

struct List {
    Entry entries[MAX_ENTRIES];
    int count = 0;
};

// Whether the host keeps node records the door can read (its own drop file does; others do not).
bool have_nodes() {
    return door.node_file >= 0;
}

// This node's caller as a line of the list.
Entry own_entry() {
    Entry own;
    own.node = door.node_number;
    own.user = (uint16_t)door.current_user;
    own.since = door.door_start_time;
    std::snprintf(own.name, sizeof own.name, "%s", door.user_name);
    return own;
}

// A line of the list file, cut to the fields' sizes; false for a line that is not one.
bool parse_line(const char* line, Entry* e) {
    unsigned node = 0, user = 0;
    long since = 0;
    int name_at = 0;
    if (std::sscanf(line, "%u %u %ld %n", &node, &user, &since, &name_at) != 3 || name_at == 0)
        return false;
    if (node < 1 || node > 255 || user < 1 || user > 65535) return false;
    e->node = (uint8_t)node;
    e->user = (uint16_t)user;
    e->since = (int32_t)since;
    std::snprintf(e->name, sizeof e->name, "%s", line + name_at);
    trim_field(e->name);
    return true;
}

// Whether the caller of an entry is still in the door: the node's record must show them on line.
bool still_here(const Entry& e) {
    if (e.node > door.node_total) return false;
    NodeRecord rec{};
    if (!read_node(e.node, &rec, false)) return false;
    bool on_line = rec.status == STATUS_IN_USE || rec.status == STATUS_QUIET;
    return on_line && rec.node_user == e.user;
}

// Reads the list, keeping the entries of callers still here. A missing file is an empty list.
bool read_list(List* list) {
    list->count = 0;
    if (!have_nodes()) {
        list->entries[list->count++] = own_entry();
        return true;
    }
    File f;
    Status opened = nopen(LIST_FILE, OPEN_READ, &f.fd);
    if (!opened) return opened == ERROR_MISSING;
    static char text[LIST_SIZE + 1];
    size_t got = 0;
    if (!read_at(f.fd, 0, text, LIST_SIZE, &got)) return false;
    text[got] = 0;
    (void)f.close();
    for (char* line = text; *line && list->count < MAX_ENTRIES;) {
        char* end = std::strchr(line, '\n');
        if (end) *end = 0;
        Entry e;
        if (parse_line(line, &e) && still_here(e)) {
            bool seen = false;
            for (int i = 0; i < list->count; i++)
                seen = seen || list->entries[i].node == e.node;
            if (!seen) list->entries[list->count++] = e;
        }
        if (!end) break;
        line = end + 1;
    }
    return true;
}

// Writes the list crash-safely: a new file, flushed, renamed over the old one, the directory
// flushed so that the rename itself survives a crash.
bool write_list(const List& list) {
    static char text[LIST_SIZE];
    size_t len = 0;
    for (int i = 0; i < list.count; i++) {
        const Entry& e = list.entries[i];
        int n = std::snprintf(text + len, sizeof text - len, "%u %u %ld %s\n", (unsigned)e.node,
                              (unsigned)e.user, (long)e.since, e.name);
        if (n < 0 || (size_t)n >= sizeof text - len) return false;
        len += (size_t)n;
    }
    File f;
    if (!nopen(NEW_FILE, OPEN_WRITE | OPEN_CREATE | OPEN_TRUNCATE, &f.fd)) return false;
    if (!write_full(f.fd, text, len) || !sync_file(f.fd) || !f.close()) return false;
    return rename_file(NEW_FILE, LIST_FILE).ok() && sync_dir("").ok();
}

// Takes this node's caller into the list (joining) or out of it, under the lock, and drops the
// lines of callers who have gone. list receives the new list.
bool change_list(bool joining, List* list) {
    if (!have_nodes()) return read_list(list);
    // A hang-up in the middle would leave a stray WHOSHERE.NEW: the change is finished first.
    hold_ending_signals();
    bool done = false;
    {
        File lock;
        if (nopen(LOCK_FILE, OPEN_READ_WRITE | OPEN_CREATE, &lock.fd) && read_list(list)) {
            int kept = 0;
            for (int i = 0; i < list->count; i++)
                if (list->entries[i].node != door.node_number)
                    list->entries[kept++] = list->entries[i];
            list->count = kept;
            if (joining && list->count < MAX_ENTRIES) list->entries[list->count++] = own_entry();
            done = write_list(*list);
        }
    }
    release_ending_signals();
    if (!done)
        sysop_log("%s (#%d): the list of who is here could not be changed", door.user_name,
                  door.current_user);
    return done;
}

// Puts text in the mailbox of every other node in the list.
void tell_others(const List& list, const char* text) {
    for (int i = 0; i < list.count; i++)
        if (list.entries[i].node != door.node_number)
            (void)send_node_message(list.entries[i].node, text); // it told the caller when not
}

void show_list() {
    List list;
    if (!read_list(&list)) {
        put_text("\1r\1hThe list of who is here cannot be read.\1n\n");
        return;
    }
    put_format("\n\1n\1h\1wWho is here\1n\1c on %s\n\n", door.system_name);
    put_text("\1h\1cNode  User                       Since\1n\n");
    for (int i = 0; i < list.count; i++) {
        const Entry& e = list.entries[i];
        time_t since = e.since;
        struct tm local {};
        char hhmm[6] = "--:--";
        if (localtime_r(&since, &local)) std::strftime(hhmm, sizeof hhmm, "%H:%M", &local);
        put_format("\1g\1h%4u\1n  %-25s  %s%s\n", (unsigned)e.node, e.name, hhmm,
                   e.node == door.node_number ? "  (you)" : "");
    }
    line_count = 0;
}

void leave();

// Shows what waits for this node (chat lines, notices) on a line of its own.
bool show_waiting() {
    if (!have_nodes()) return false;
    NodeRecord own{};
    if (!read_node(door.node_number, &own, false)) return false;
    if (!(own.flags & (FLAG_NODE_MSG_WAITING | FLAG_USER_MSG_WAITING | FLAG_INTERRUPT)))
        return false;
    put_text("\n");
    // The host wants the node back: sync_node ends the session after the messages, so out of
    // the list first.
    if (own.flags & FLAG_INTERRUPT) leave();
    if (!sync_node()) door_exit(session_end_code());
    // Chat lines do not page: a busy chat would otherwise stop at a "[Hit a key]".
    line_count = 0;
    return true;
}

// Whether this caller's line is in the list; leave() takes it out once.
bool listed = false;

void leave() {
    if (!listed) return;
    listed = false;
    List list;
    if (change_list(false, &list)) {
        char text[80];
        std::snprintf(text, sizeof text, "\1n\1h\1y%s has left (node %u)\1n\n", door.user_name,
                      (unsigned)door.node_number);
        tell_others(list, text);
    }
    sysop_log("%s (#%d) left", door.user_name, door.current_user);
}

// The status line: the node, the caller and the minutes left (no limit for a sysop).
void show_status() {
    char text[80];
    int32_t left =
        (int32_t)door.time_allowed - ((int32_t)std::time(nullptr) - door.door_start_time);
    if (door.user_access >= SYSOP_LEVEL) {
        std::snprintf(text, sizeof text, " whoshere  Node %u  %s", (unsigned)door.node_number,
                      door.user_name);
    } else {
        std::snprintf(text, sizeof text, " whoshere  Node %u  %s  %d min left",
                      (unsigned)door.node_number, door.user_name, left > 0 ? left / 60 : 0);
    }
    status_line(text);
}

// The next key, showing messages as they come in the meantime. 0 when messages were shown (the
// prompt is then written again). The kit's wait keeps the idle limits and the time limit across
// the rounds; when it ends the session the door ends, and its end hook takes it out of the list.
uint8_t next_key() {
    for (;;) {
        int got = wait_key_for(ROUND_MS);
        if (got == KEY_SESSION_OVER) door_exit(session_end_code());
        if (got == KEY_NODE_MESSAGE) {
            if (show_waiting()) return 0;
            continue;
        }
        if (got == KEY_DEADLINE) {
            show_status();
            // The host may want the node back (FLAG_INTERRUPT), which sends no message.
            if (show_waiting()) return 0;
            continue;
        }
        // A break (Ctrl-C, SIGINT) has nothing to stop at this prompt.
        if (got == 3) continue;
        return (uint8_t)got;
    }
}

void chat() {
    put_text("\1n\1hSay: \1n");
    char line[CHAT_MAX + 1] = "";
    edit_line(line, CHAT_MAX, 0);
    end_if_over();
    // What the others' screens show must be this caller's words alone: no attribute codes, no
    // control bytes.
    for (char* p = line; *p; p++)
        if ((unsigned char)*p < 32 || *p == 127) *p = '.';
    if (!line[0]) return;
    char text[160];
    std::snprintf(text, sizeof text, "\1n\1h\1c%s\1n\1c (node %u): \1w%s\1n\n", door.user_name,
                  (unsigned)door.node_number, line);
    List list;
    if (!read_list(&list)) return;
    tell_others(list, text);
    put_text(text);
}

} // namespace

int main(int argc, char** argv) {
    process_start();
    Settings settings;
    settings.program_name = "whoshere";
    settings.log_file = "WHOSHERE.LOG";
    settings.environment_prefix = "WHOSHERE_";
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "--local") == 0) settings.local = true;
    // However the door ends (Q, a hang-up, the idle or time limit the kit's wait keeps), its line
    // leaves the list first: the kit runs this hook before it ends the door.
    settings.at_end = [](int) { leave(); };
    if (!start(settings)) door_exit(session_end_code());

    List list;
    listed = change_list(true, &list);
    if (listed) {
        char text[80];
        std::snprintf(text, sizeof text, "\1n\1h\1y%s has come in (node %u)\1n\n", door.user_name,
                      (unsigned)door.node_number);
        tell_others(list, text);
    }
    sysop_log("%s (#%d) came in", door.user_name, door.current_user);
    show_status();
    show_list();

    bool prompt = true;
    for (;;) {
        if (prompt) {
            abort_flag = 0;
            put_text("\n\1n\1h\1w[C]\1n\1chat, \1h\1w[L]\1n\1cist, \1h\1w[Q]\1n\1cuit: \1n");
        }
        uint8_t key = next_key();
        if (key >= 'a' && key <= 'z') key = (uint8_t)(key - 'a' + 'A');
        // After messages, and after each command, the prompt is written again; another key
        // leaves it as it is.
        prompt = key == 0 || key == 'C' || key == 'L' || key == 'Q';
        if (key == 0) continue;
        if (prompt) put_text("\n");
        if (key == 'C') {
            chat();
        } else if (key == 'L') {
            show_list();
        } else if (key == 'Q') {
            leave();
            status_line(nullptr);
            put_text("\1n\1cSee you.\1n\n");
            door_exit(0);
        }
    }
}
