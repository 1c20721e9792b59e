// A board's files as the stand-in keeps them: its own settings and user list under host/, and
// the host files the door reads (USER/NAME.DAT).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

// Keeps a board's settings, its user list and the door's user directory. The list and the
// directory are tied by number: user N of the list has the Nth record of NAME.DAT. A change to the
// list is read, parsed, altered by the caller's function, formatted and written under one hold of
// users.txt, after any change a stopped writer left has been finished. Typed names are UTF-8 while
// directory records hold PC bytes, so a name is converted before it is compared with the
// directory.
std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = line.find(sep, start);
        parts.push_back(
            line.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

} // namespace

// The byte lengths are compared first, so the comparison without case never runs past the end of
// the shorter name.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && dkit::plat_same_blind_n(a.data(), b.data(), a.size());
}

namespace {

const char USERS_HEADER[] =
    "# fenwold-host users: number, credits, access, terminal, rows, name (tab-separated)\n";

constexpr char APPLIED_PREFIX[] = "#applied\t"; // a comment to readers that do not know it

// Without applied, the #applied lines pass as comments, which suits a reader that will not write
// the list back. One line that does not read fails the whole list, so a rewrite can never drop a
// user it did not understand.
bool parse_users(const std::string& text, const std::string& path, std::vector<HostUser>* out,
                 AppliedChanges* applied = nullptr) {
    out->clear();
    if (applied) applied->clear();
    int line_no = 0;
    for (const std::string& line : split(text, '\n')) {
        ++line_no;
        // This test has to come before the one for comments: an applied line also begins with #,
        // and would be skipped there and then lost at the next rewrite.
        if (applied && line.rfind(APPLIED_PREFIX, 0) == 0) {
            std::vector<std::string> f = split(line, '\t');
            int64_t node;
            if (f.size() != 3 || !parse_number(f[1], 1, MAX_NODES, "node", &node) ||
                f[2].size() != 16) {
                fail("%s: line %d does not read as an applied change", path.c_str(), line_no);
                return false;
            }
            applied->push_back({static_cast<int>(node), f[2]});
            continue;
        }
        // Text that ends in a line end gives one empty last part from split, which is passed over
        // here.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = split(line, '\t');
        HostUser u;
        // Credits may be below zero in the list, down to INT32_MIN, although adduser accepts only
        // 0 and up as a start.
        int64_t v[4];
        // A line that does not read is an error, never skipped: it holds somebody's credits.
        if (f.size() != 6 || !parse_number(f[0], 1, INT16_MAX, "user number", &v[0]) ||
            !parse_number(f[1], INT32_MIN, MAX_CREDITS, "credits", &v[1]) ||
            !parse_number(f[2], 0, 99, "access level", &v[2]) ||
            !parse_number(f[4], 1, 127, "rows", &v[3]) ||
            (f[3] != "ansi" && f[3] != "mono" && f[3] != "plain") ||
            !valid_name(f[5], USER_NAME_LENGTH, "user name")) {
            fail("%s: line %d does not read as a user", path.c_str(), line_no);
            return false;
        }
        u.number = static_cast<int>(v[0]);
        u.credits = v[1];
        u.access = static_cast<int>(v[2]);
        u.term = f[3];
        u.rows = static_cast<int>(v[3]);
        u.name = f[5];
        out->push_back(u);
    }
    return true;
}

// Writes the fields in the order parse_users expects. The list is built anew from the parsed users
// and applied changes, so a comment added to users.txt by hand does not outlive the next change.
std::string format_users(const std::vector<HostUser>& users, const AppliedChanges& applied = {}) {
    std::string text = USERS_HEADER;
    for (const HostUser& u : users) {
        char line[128];
        snprintf(line, sizeof line, "%d\t%lld\t%d\t%s\t%d\t", u.number,
                 static_cast<long long>(u.credits), u.access, u.term.c_str(), u.rows);
        text += line;
        // The name is appended apart from the numbers, so its length does not count against the
        // fixed buffer.
        text += u.name;
        text += '\n';
    }
    for (const auto& [node, token] : applied)
        text += APPLIED_PREFIX + std::to_string(node) + "\t" + token + "\n";
    return text;
}

// users.txt is changed in place, so that every program keeps holding the one file (a file
// replaced by a rename reads as stale on another machine's mount), through a copy that makes the
// change whole before users.txt is touched. The order, all under the exclusive hold of users.txt:
//   1. the new text, then the line USERS_COPY_END, is written to users.txt.new and flushed;
//   2. users.txt is rewritten with the new text, truncated and flushed;
//   3. users.txt.new is removed.
// The change counts from the moment 1 is whole: whoever holds users.txt (to read or to change
// it) and finds a users.txt.new that ends with USERS_COPY_END takes the text from it, since
// its writer stopped in 2 or before 3, and a writer first finishes 2 and 3 for it. A copy without
// the end line was cut short in 1: users.txt is untouched, and the copy is written afresh.
constexpr char USERS_COPY_END[] = "#end of the copy\n";

std::string users_copy(const Board& board) {
    return board.users_file() + ".new";
}

// The whole copy's text, when a stopped writer left one (found); false after a message when the
// copy cannot be read.
bool read_copy(const Board& board, std::string* text, bool* found) {
    *found = false;
    std::string path = users_copy(board);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // No copy is the ordinary case: the last writer got through step 3, or there has been
        // none.
        if (errno == ENOENT) return true;
        fail("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    PlatFile file(fd);
    if (!read_whole(fd, text)) {
        fail("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // sizeof counts the closing zero byte, hence the minus 1. The end line is cut off again, so
    // the caller gets just what format_users made.
    size_t end = sizeof USERS_COPY_END - 1;
    if (text->size() >= end && text->compare(text->size() - end, end, USERS_COPY_END) == 0) {
        text->resize(text->size() - end);
        *found = true;
    }
    return true;
}

// Steps 2 and 3 above, for a copy whose text is whole.
bool copy_into_place(const Board& board, int held_fd, const std::string& text) {
    if (!rewrite_whole(held_fd, text)) return false; // said which
    // users.txt must be on disk before the copy is removed. With the two swapped, a crash in
    // between could leave neither of them whole.
    if (fsync(held_fd) != 0) {
        fail("cannot write %s: %s", board.users_file().c_str(), strerror(errno));
        return false;
    }
    // A copy that is already gone is as good as removed.
    if (unlink(users_copy(board).c_str()) != 0 && errno != ENOENT) {
        fail("cannot remove %s: %s", users_copy(board).c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Does step 1, then hands over to copy_into_place for 2 and 3. Opening the copy empties it, so a
// whole copy from a stopped writer must have been put in place before this is called;
// users_update_with sees to that.
bool write_users(const Board& board, int held_fd, const std::string& text) {
    std::string path = users_copy(board);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        fail("cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    std::string copy = text + USERS_COPY_END;
    bool ok = plat_write_full(fd, copy.data(), copy.size()) == copy.size() && fsync(fd) == 0;
    // errno is kept now because close may overwrite it, and the message should name the first
    // error.
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        fail("cannot write %s: %s", path.c_str(), strerror(error));
        return false;
    }
    return copy_into_place(board, held_fd, text);
}

// The user list's text under a hold: a whole copy a stopped writer left, or users.txt.
bool users_text(const Board& board, int held_fd, std::string* text, bool* from_copy) {
    if (!read_copy(board, text, from_copy)) return false;
    if (*from_copy) return true;
    if (!read_whole(held_fd, text)) {
        fail("cannot read %s: %s", board.users_file().c_str(), strerror(errno));
        return false;
    }
    return true;
}

} // namespace

// realpath works only on a path that exists, so create makes the directories before it calls this.
// The root comes out absolute and without symbolic links, whatever directory the program was
// started from.
bool board_path(const std::string& given, std::string* root) {
    if (given.empty()) {
        fail("no board directory given");
        return false;
    }
    if (given.find('\\') != std::string::npos) {
        fail("a board path must not hold a backslash: the door reads it as a separator");
        return false;
    }
    char resolved[PATH_MAX];
    if (!realpath(given.c_str(), resolved)) {
        fail("%s: %s", given.c_str(), strerror(errno));
        return false;
    }
    *root = resolved;
    if (root->size() > 1 && root->back() == '/') root->pop_back();
    return true;
}

bool board_open(const std::string& given, Board* board) {
    if (!board_path(given, &board->root)) return false;
    std::string text;
    SharedRead read = read_shared_text(board->config_file(), &text);
    if (read == SharedRead::NOT_OPENED)
        fail("%s is not a board made by fenwold-host create", given.c_str());
    if (read != SharedRead::OPENED_AND_READ) return false;
    BoardConfig& c = board->config;
    for (const std::string& line : split(text, '\n')) {
        // Only the first equals sign divides the line, so "system=A=B" gives the name "A=B". A key
        // not listed below is ignored.
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "system")
            c.system_name = value;
        else if (key == "sysop")
            c.sysop_name = value;
        else if (key == "guru")
            c.guru_name = value;
        else if (key == "program")
            c.program = value;
        else if (key == "nodes") {
            int64_t n;
            if (!parse_number(value, 1, MAX_NODES, "nodes", &n)) return false;
            c.nodes = static_cast<int>(n);
        }
    }
    if (c.nodes < 1) {
        fail("%s: no node count", board->config_file().c_str());
        return false;
    }
    // The settings are plain text that can be edited by hand, so each opening applies the same
    // limits as create. Only the program name may be missing.
    return valid_name(c.system_name, BOARD_TEXT_LENGTH, "the system name") &&
           valid_name(c.sysop_name, BOARD_TEXT_LENGTH, "the sysop name") &&
           valid_name(c.guru_name, BOARD_TEXT_LENGTH, "the guru name") &&
           (c.program.empty() || valid_name(c.program, PROGRAM_NAME_LENGTH, "the program name"));
}

// The file is written whole from board.config, and the program line is left out when that name is
// empty, which board_open accepts.
bool config_save(const Board& board) {
    const BoardConfig& c = board.config;
    std::string text = "# fenwold-host board settings\nsystem=" + c.system_name +
                       "\nsysop=" + c.sysop_name + "\nguru=" + c.guru_name +
                       "\nnodes=" + std::to_string(c.nodes) + "\n" +
                       (c.program.empty() ? "" : "program=" + c.program + "\n");
    int fd = open_shared(board.config_file(), O_RDWR | O_CREAT, true);
    if (fd < 0) return false;
    PlatFile file(fd);
    return rewrite_whole(fd, text);
}

bool users_read(const Board& board, std::vector<HostUser>* users) {
    int fd = open_shared(board.users_file(), O_RDONLY, false);
    if (fd < 0) return false;
    PlatFile file(fd);
    std::string text;
    bool from_copy = false;
    return users_text(board, fd, &text, &from_copy) && parse_users(text, board.users_file(), users);
}

// The hold lasts from the reading to the writing, so two updates cannot both start from the same
// old list and lose one change. When change returns false, nothing it did to the vectors is
// written.
bool users_update_with(const Board& board,
                       const std::function<bool(std::vector<HostUser>&, AppliedChanges&)>& change) {
    int fd = open_shared(board.users_file(), O_RDWR | O_CREAT, true);
    if (fd < 0) return false;
    PlatFile file(fd);
    std::string text;
    bool from_copy = false;
    std::vector<HostUser> users;
    AppliedChanges applied;
    if (!users_text(board, fd, &text, &from_copy) ||
        !parse_users(text, board.users_file(), &users, &applied))
        return false;
    // A writer stopped after its copy was whole: its change is finished first.
    if (from_copy && !copy_into_place(board, fd, text)) return false;
    if (!change(users, applied)) return false;
    return write_users(board, fd, format_users(users, applied));
}

// For changes that have no use for the applied list; it is still read and written back as it was.
bool users_update(const Board& board, const std::function<bool(std::vector<HostUser>&)>& change) {
    return users_update_with(
        board, [&](std::vector<HostUser>& users, AppliedChanges&) { return change(users); });
}

// Text that reads wholly as a number is compared with numbers only, and anything else with names
// only: "12" means user #12, "12th" a name. The result points into users, so it is good only until
// that vector changes.
const HostUser* find_user(const std::vector<HostUser>& users, const std::string& number_or_name) {
    char* end = nullptr;
    long n = strtol(number_or_name.c_str(), &end, 10);
    bool is_number = !number_or_name.empty() && *end == '\0';
    for (const HostUser& u : users)
        if (is_number ? u.number == n : same_name(u.name, number_or_name)) return &u;
    return nullptr;
}

// Gives -1 when the file cannot be opened or measured, so that a failure is not taken for an empty
// directory. The division drops a partial record at the end.
int name_file_count(const Board& board) {
    int fd = open_shared(board.name_file(), O_RDONLY, false);
    if (fd < 0) return -1;
    PlatFile file(fd);
    int32_t size = plat_file_size(fd);
    return size < 0 ? -1 : static_cast<int>(size / USER_RECORD_LENGTH);
}

// The new user's number is the position of the new record: with 3 records in the file, the next
// user is #4. Records are only added at the end, so the number of a deleted user is not given out
// again.
bool name_file_append(const Board& board, const std::string& typed, int* number, bool* taken) {
    const std::string name = pc_or_marks(typed);
    int fd = open_shared(board.name_file(), O_RDWR | O_CREAT, true);
    if (fd < 0) return false;
    PlatFile file(fd);
    std::string records;
    if (!read_whole(fd, &records)) return false;
    // After a partial record, the new one would begin off the record grid, and every reader that
    // counts by record length would miss it.
    if (records.size() % USER_RECORD_LENGTH != 0) {
        fail("%s is not a whole number of %d-byte records; leaving it alone",
             board.name_file().c_str(), USER_RECORD_LENGTH);
        return false;
    }
    size_t count = records.size() / USER_RECORD_LENGTH;
    // parse_users takes numbers up to INT16_MAX, 32767. With 32766 records the next user gets that
    // last number; with 32767 there is none left.
    if (count >= INT16_MAX) {
        fail("the user directory is full");
        return false;
    }
    // The door finds a name by its first match without regard to case: names must differ.
    for (size_t i = 0; i < count; ++i) {
        std::string existing = records.substr(i * USER_RECORD_LENGTH, USER_NAME_LENGTH);
        // Byte 3 fills the rest of a short name. A name of full length has no such byte, and a
        // deleted record has nothing else, so it comes out empty.
        size_t etx = existing.find('\3');
        if (etx != std::string::npos) existing.resize(etx);
        if (same_name(existing, name)) {
            fail("user #%zu is already called %s", i + 1, shown_text(existing, false).c_str());
            if (taken) *taken = true;
            return false;
        }
    }
    char record[USER_RECORD_LENGTH];
    // The whole field is filled with byte 3 before the name is laid over its start, so "Bob"
    // becomes three letters followed by filler up to the CR and LF.
    memset(record, 3, USER_NAME_LENGTH);
    memcpy(record, name.data(), name.size() < USER_NAME_LENGTH ? name.size() : USER_NAME_LENGTH);
    record[USER_NAME_LENGTH] = '\r';
    record[USER_NAME_LENGTH + 1] = '\n';
    if (lseek(fd, 0, SEEK_END) < 0 || plat_write_full(fd, record, sizeof record) != sizeof record) {
        fail("cannot write %s: %s", board.name_file().c_str(), strerror(errno));
        return false;
    }
    *number = static_cast<int>(count + 1);
    return true;
}

bool directory_names(const Board& board, std::vector<std::string>* names) {
    return read_directory_names(board.name_file(), names);
}

// Blanks the name and leaves the record where it is: taking it out would move every later record
// up and give those users other numbers. The user list is not changed here.
bool name_file_delete(const Board& board, int number) {
    int fd = open_shared(board.name_file(), O_RDWR, true);
    if (fd < 0) return false;
    PlatFile file(fd);
    int32_t size = plat_file_size(fd);
    int64_t offset = static_cast<int64_t>(number - 1) * USER_RECORD_LENGTH;
    // User #3 begins two records in, so a file of three records just holds it, and #4 is refused.
    if (number < 1 || size < 0 || offset + USER_RECORD_LENGTH > size) {
        fail("%s has no record for user #%d", board.name_file().c_str(), number);
        return false;
    }
    char filler[USER_NAME_LENGTH];
    memset(filler, 3, sizeof filler);
    if (plat_write_at(fd, offset, filler, sizeof filler) != sizeof filler) {
        fail("cannot write %s: %s", board.name_file().c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Returns 0, which is no user's number, after a failure. Position i in names belongs to user i +
// 1, and blanked records are passed over by number as well as by name.
int directory_user(const Board& board, const std::string& number_or_name) {
    std::string pc;
    bool typed_ok = pc_from_utf8(number_or_name, &pc);
    std::vector<std::string> names;
    if (!directory_names(board, &names)) return 0;
    char* end = nullptr;
    long n = strtol(number_or_name.c_str(), &end, 10);
    if (!number_or_name.empty() && *end == '\0') {
        if (n >= 1 && n <= static_cast<long>(names.size()) && !names[n - 1].empty())
            return static_cast<int>(n);
        fail("there is no user #%s", number_or_name.c_str());
        return 0;
    }
    // A typed name that cannot be written in PC characters matches nobody, because pc is compared
    // only when the conversion worked.
    for (size_t i = 0; i < names.size(); ++i)
        if (typed_ok && !names[i].empty() && same_name(names[i], pc))
            return static_cast<int>(i + 1);
    fail("there is no user called %s", number_or_name.c_str());
    return 0;
}
