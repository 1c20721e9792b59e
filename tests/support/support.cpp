/*
 * Gives tests a board on disk, a caller's line inside the process and small file helpers.
 * FixtureBoard lays out directories under a TempDir and writes node records, user names and drop
 * files there. setup_door_context then fills the global door straight from a board and a caller,
 * opening that board's NODE.DAB. A TestLine carries the keys and output: bytes put in with keys go
 * through a pipe to the attached console, and output flushes the console before reading what was
 * written. The kit's session is process-wide state, so a listener renews it before each test, and
 * next_session does so within one. A board must outlive the code that uses its paths, since its
 * directory goes with it.
 */
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app.h"
#include "platform.h"

using namespace dkit;

// The tests run the kit under the door's names (FENWOLD_ variables, FENWOLD.LOG) from the start,
// and each test in a session of its own: what one test left (a pushed key, an error, a session
// the kit ended) is not the next one's.
namespace {
struct FreshSessions : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        new_session();
        configure(fenwold_settings());
    }
};
} // namespace
// Runs during static initialisation, so the settings and the listener are in place before main
// starts any test. The bool exists only to give the lambda something to initialise. The listener
// list takes ownership of the object appended to it.
static const bool fenwold_configured = [] {
    configure(fenwold_settings());
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshSessions);
    return true;
}();

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    // When it fails, path stays empty, which is what the destructor checks.
    char tmpl[] = "/tmp/fenwold-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path = p;
}

TempDir::~TempDir() {
    if (path.empty()) return;
    // With an error code the removal reports trouble there instead of throwing, which would end
    // the program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Reads until fread gives nothing rather than asking for the size first, so it also works on /proc
// files, which report a size of 0. NUL bytes are kept. A missing file and an empty one look the
// same to the caller.
std::string read_file(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // An unterminated last line ends at the end of the text; at then becomes size + 1 and the
        // loop stops. "a\n\nb" gives "a", "" and "b".
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Walks the stream with one index that each branch leaves on the last byte it consumed, since the
// loop's own i++ steps past it. For 255 251 1 'A' the index goes from 255 to 251, then to the
// option byte 1, and the next round copies 'A'.
std::string without_telnet(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c != 255) {
            out += in[i];
            continue;
        }
        // A lone 255 at the very end is an unfinished command and is dropped.
        if (++i >= in.size()) break;
        unsigned char cmd = static_cast<unsigned char>(in[i]);
        if (cmd == 255) {
            out += in[i];
        } else if (cmd >= 251 && cmd <= 254) {
            i++;
        } else if (cmd == 250) {
            // Stops on the 255 of the closing pair 255 240, and the i++ below moves on to the 240.
            // If the pair never comes, the rest of the input is dropped.
            while (i + 1 < in.size() && !(in[i] == '\xff' && in[i + 1] == '\xf0'))
                i++;
            i++;
        }
    }
    return out;
}

// The command's exit status is discarded and its standard error is not captured. When popen fails
// the result is "", just as for a command that prints nothing.
std::string shell_output(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

bool wait_until_sleeping(pid_t pid, int timeout_ms) {
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    // Only the sleeps are counted, 2 ms a round, so the real wait runs somewhat longer than
    // timeout_ms. The default of 10000 gives 5001 looks.
    for (int waited = 0; waited <= timeout_ms; waited += 2) {
        std::string stat = read_file(stat_path);
        // The state letter follows the process name, which is in parentheses and may itself hold
        // spaces or a ')'. Searching from the right finds the real end: in "12 (a) b) S 1" the
        // letter is two places after the last ')'. A process that is gone reads as "", so nothing
        // is found and the answer is false.
        size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size()) return false;
        if (stat[end + 2] == 'S') return true;
        usleep(2000);
    }
    return false;
}

// True for a directory as well as a file; a symbolic link counts only when its target exists.
bool file_present(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // A failed ASSERT returns from this function only, after recording the failure; the calling
    // helper or test carries on.
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

void make_dirs(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

FixtureBoard::FixtureBoard(int node_count, int name_len)
    : nodes(node_count), name_length(name_len) {
    // The directories come first because write_file does not create them.
    make_dirs(dir.path + "/ctrl");
    make_dirs(dir.path + "/data/USER");
    make_dirs(dir.path + "/data/MSGS");
    make_dirs(door_dir());
    for (int n = 1; n <= nodes; n++)
        make_dirs(dir.path + "/node" + std::to_string(n));
    // One zeroed record of 15 bytes per node, so 4 nodes give 60 bytes and node and set_node find
    // a full file.
    write_file(control_dir() + "NODE.DAB", std::string(static_cast<size_t>(nodes) * 15, '\0'));
    set_users({{"Alice Smith"}, {"Bob Jones"}, {"Carol White"}});
}

std::string FixtureBoard::node_dir(int node) const {
    return dir.path + "/node" + std::to_string(node) + "/";
}

std::string FixtureBoard::user_mailbox(int user) const {
    char name[32];
    // Pads with zeros to at least four digits: user 7 has 0007.MSG. Node mailboxes use three
    // digits after an N, so node 3 has N003.MSG.
    std::snprintf(name, sizeof name, "%4.4u.MSG", static_cast<unsigned>(user));
    return data_dir() + "MSGS/" + name;
}

std::string FixtureBoard::node_mailbox(int node) const {
    char name[32];
    std::snprintf(name, sizeof name, "N%3.3u.MSG", static_cast<unsigned>(node));
    return data_dir() + "MSGS/" + name;
}

void FixtureBoard::set_users(const std::vector<FixtureUser>& users) {
    std::string bytes;
    for (const FixtureUser& u : users) {
        // Records have a fixed size, so a longer name is cut and a shorter one filled with ETX.
        // With a name length of 25, "Bob Jones" is 9 letters, 16 ETX bytes and CR LF, 27 bytes in
        // all, and user n starts at (n - 1) * 27.
        std::string rec = u.name.substr(0, static_cast<size_t>(name_length));
        rec.resize(static_cast<size_t>(name_length), '\x03');
        bytes += rec;
        bytes += "\r\n";
    }
    write_file(data_dir() + "USER/NAME.DAT", bytes);
}

NodeRecord FixtureBoard::node(int n) const {
    std::string all = read_file(control_dir() + "NODE.DAB");
    NodeRecord rec{};
    // Nodes count from 1: node 3 occupies bytes 30 to 44, so the file must hold at least 45.
    size_t off = static_cast<size_t>(n - 1) * 15;
    if (all.size() < off + 15) {
        ADD_FAILURE() << "NODE.DAB has no record for node " << n;
        return rec;
    }
    node_record_decode(reinterpret_cast<const uint8_t*>(all.data() + off), &rec);
    return rec;
}

void FixtureBoard::set_node(int n, const NodeRecord& rec) {
    std::string path = control_dir() + "NODE.DAB";
    std::string all = read_file(path);
    size_t off = static_cast<size_t>(n - 1) * 15;
    // A record beyond the end grows the file, with zeroed records filling the gap.
    if (all.size() < off + 15) all.resize(off + 15, '\0');
    uint8_t bytes[15];
    node_record_encode(rec, bytes);
    std::memcpy(all.data() + off, bytes, 15);
    // Rewrite in place so that descriptors other code holds on NODE.DAB stay valid.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    ::close(fd);
}

std::string FixtureBoard::drop_file_text(const FixtureCaller& c) const {
    std::string s;
    auto line = [&s](const std::string& v) { s += v + "\n"; };
    line(c.user_name);
    line(c.system_name);
    line(c.operator_name);
    line(c.guru_name);
    line(control_dir());
    line(data_dir());
    line(std::to_string(nodes));
    line(std::to_string(c.node_number));
    line(std::to_string(c.time_allowed));
    line(std::string(1, c.term));
    line(std::to_string(c.screen_rows));
    line(std::to_string(c.credits));
    line(std::to_string(c.access));
    line("0");        // 14
    line("12/23/26"); // 15
    line("M");        // 16
    line(std::to_string(c.user_number));
    line("PHONE NUMBER"); // 18
    line(std::to_string(c.online_mode));
    line("2400");  // 20
    line("3F8");   // 21
    line("38400"); // 22
    line("Y");     // 23
    line("N");     // 24
    for (int i = 0; i < 6; i++)
        line("TEXT" + std::to_string(i + 1));      // 25-30
    line(std::to_string(c.online_address));        // 31
    line(std::to_string(c.external_names.size())); // 32
    for (const std::string& n : c.external_names)
        line(n);
    for (int i = 0; i < 4; i++)
        line("TEXT26-" + std::to_string(i + 1)); // 33+N .. 36+N
    line("1F");                                  // 37+N
    line("TEXT30-1");
    line("TEXT30-2");
    line("TEXT10");
    line("TEXT26-5");
    line("TEXT26-6");
    line(std::to_string(c.multitasker_mode)); // 43+N
    line("TEXT25");                           // 44+N
    return s;
}

// The node number must be one the board was built with, as only those directories exist.
void FixtureBoard::write_drop_file(const FixtureCaller& caller) const {
    write_file(node_dir(caller.node_number) + "XTRN.DAT", drop_file_text(caller));
}

static void copy_text(char* dst, size_t size, const std::string& src) {
    std::snprintf(dst, size, "%s", src.c_str());
}

void setup_door_context(const FixtureBoard& board, const FixtureCaller& c) {
    // These remember what the previous call acquired, apart from door itself, because door is
    // overwritten below. The last set-up's handle and names therefore stay in use until the next
    // call.
    static int opened_node_file = -1;   // the NODE.DAB handle of the previous set-up
    static char** made_names = nullptr; // and its list of external program names
    static uint16_t made_count = 0;
    if (opened_node_file >= 0) ::close(opened_node_file);
    for (uint16_t i = 0; made_names != nullptr && i < made_count; i++)
        std::free(made_names[i]);
    std::free(made_names);
    made_names = nullptr;
    made_count = 0;
    door = DoorContext{};
    copy_text(door.node_path, sizeof door.node_path, board.node_dir(c.node_number));
    copy_text(door.user_name, sizeof door.user_name, c.user_name);
    copy_text(door.system_name, sizeof door.system_name, c.system_name);
    copy_text(door.operator_name, sizeof door.operator_name, c.operator_name);
    copy_text(door.guru_name, sizeof door.guru_name, c.guru_name);
    copy_text(door.control_path, sizeof door.control_path, board.control_dir());
    copy_text(door.data_path, sizeof door.data_path, board.data_dir());
    // The casts cut each value to its field's width, so the caller's numbers have to fit:
    // time_allowed up to 65535, access up to 127, nodes up to 255.
    door.node_total = static_cast<uint8_t>(board.nodes);
    door.node_number = static_cast<uint8_t>(c.node_number);
    door.time_allowed = static_cast<uint16_t>(c.time_allowed);
    // 'Y' sets both flags and 'M' only TERM_ANSI; any other letter means a plain terminal.
    door.user_term = c.term == 'Y' ? (TERM_ANSI | TERM_COLOR) : c.term == 'M' ? TERM_ANSI : 0;
    door.screen_rows = static_cast<uint8_t>(c.screen_rows);
    door.user_credits = static_cast<int32_t>(c.credits);
    door.user_access = static_cast<int8_t>(c.access);
    door.current_user = static_cast<int16_t>(c.user_number);
    door.legacy.online_mode = static_cast<uint8_t>(c.online_mode);
    door.legacy.online_flag_address = static_cast<uint32_t>(c.online_address);
    door.legacy.external_count = static_cast<uint16_t>(c.external_names.size());
    door.legacy.external_names = nullptr;
    if (door.legacy.external_count != 0) {
        // Kept until the next set-up, as the door keeps them for its run.
        door.legacy.external_names =
            static_cast<char**>(std::calloc(door.legacy.external_count, sizeof(char*)));
        // The names are copied so that they outlive the caller description; strdup and calloc pair
        // with the free calls at the top.
        for (size_t i = 0; i < c.external_names.size(); i++)
            door.legacy.external_names[i] = strdup(c.external_names[i].c_str());
        made_names = door.legacy.external_names;
        made_count = door.legacy.external_count;
    }
    door.legacy.multitasker_mode = static_cast<uint16_t>(c.multitasker_mode);
    door.door_start_time = plat_time();
    door.node_file =
        plat_open((board.control_dir() + "NODE.DAB").c_str(), O_RDWR, PLAT_DENY_NONE, nullptr);
    opened_node_file = door.node_file;
    door.name_length = static_cast<uint8_t>(board.name_length);
    reset_session_state();
}

// Renews the session as the listener does, then attaches the same line again. The line's
// descriptors and out_taken are untouched, so keys still in the pipe remain and output not yet
// collected can still be fetched.
void next_session(TestLine& line) {
    new_session();
    configure(fenwold_settings());
    plat_console_attach(line.key_read, line.out_fd);
}

TestLine::TestLine() {
    int p[2];
    if (::pipe(p) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    key_read = p[0];
    key_write = p[1];
    // Output goes to a file in memory, which does not fill up as a pipe would, so the code under
    // test can write at length before the test collects anything. MFD_CLOEXEC keeps it out of
    // programs the test starts.
    out_fd = ::memfd_create("fenwold-test-line", MFD_CLOEXEC);
    if (out_fd < 0) ADD_FAILURE() << "memfd_create failed";
    plat_console_attach(key_read, out_fd);
}

TestLine::~TestLine() {
    // Buffered output has to leave while out_fd is still open.
    plat_out_flush();
    if (key_write >= 0) ::close(key_write);
    if (key_read >= 0) ::close(key_read);
    if (out_fd >= 0) ::close(out_fd);
}

void TestLine::keys(std::string_view bytes) {
    if (key_write < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, hence the loop. The pipe blocks when full, so a
        // test that reads its keys on the same thread must queue no more than the pipe can hold.
        ssize_t n = ::write(key_write, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void TestLine::hang_up() {
    if (key_write >= 0) ::close(key_write);
    // Marks the end as closed: later keys calls do nothing and the destructor does not close the
    // descriptor twice.
    key_write = -1;
}

std::string TestLine::output() {
    plat_out_flush();
    std::string out;
    char buf[65536];
    for (;;) {
        // pread takes its own offset and leaves the file position alone, so writes through out_fd
        // continue at the end. If the first call returned 10 bytes and 5 more follow, the next
        // reads from offset 10 and returns just those 5.
        ssize_t n = ::pread(out_fd, buf, sizeof buf, static_cast<off_t>(out_taken));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        out_taken += static_cast<size_t>(n);
    }
    return out;
}

std::vector<std::string> move_files(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Twelve characters are FW, six digits, the dot at index 8 and a three-letter ending, as
        // in FW0012AB.NEW. Lower-case digits do not match.
        if (n.size() != 12 || n.compare(0, 2, "FW") != 0 || n[8] != '.') continue;
        if (n.compare(9, 3, "NEW") != 0 && n.compare(9, 3, "MRK") != 0) continue;
        bool hex = true;
        for (size_t i = 2; i < 8; i++)
            hex = hex && ((n[i] >= '0' && n[i] <= '9') || (n[i] >= 'A' && n[i] <= 'F'));
        if (hex) names.push_back(n);
    }
    closedir(d);
    // readdir gives no particular order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}
