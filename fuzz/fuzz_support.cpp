/*
 * Gives a fuzz input a known starting point and reports whether the session outlived the run. The
 * scratch board is built once per process, on the first call that needs its path, and its
 * descriptors stay open across inputs. A driver that runs the door calls fuzz_door_setup, attaches
 * keys, and hands its body to fuzz_run, which closes descriptors the body left open. Files on the
 * board carry over from one input to the next, so drivers rewrite or remove those that matter to
 * them.
 */
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "platform.h"

using namespace dkit;

// The fuzz drivers run the kit under the door's names (FENWOLD_ variables, FENWOLD.LOG) from the
// start.
static const bool fenwold_configured = (configure(fenwold_settings()), true);

namespace {

// Empty until make_board has made the directory, which is how board_root and remove_board tell
// whether there is a board.
std::string root;
int null_out = -1;
int node_file = -1;
int patient_fd = -1;
int keys_fd = -1;

// Runs from atexit, so the error_code overload is used: a failed removal is ignored instead of
// throwing.
void remove_board() {
    if (root.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return fds;
    // The listing includes the descriptor opendir itself uses; it is gone after closedir, so it
    // must not be reported.
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd != own) fds.insert(fd);
    }
    closedir(d);
    return fds;
}

void make_board() {
    char tmpl[] = "/tmp/fenwold-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) fuzz_fail("mkdtemp");
    // Set before the reset functions below: they reach board_root through board_file, and an empty
    // root there would start make_board again.
    root = tmpl;
    atexit(remove_board);
    for (const char* d : {"ctrl", "data", "data/USER", "data/MSGS", "node1", "door"})
        mkdir((root + "/" + d).c_str(), 0777);
    reset_user_directory();
    reset_node_file();
    // Must precede the symlink, whose relative name has to land in the door directory.
    if (chdir((root + "/door").c_str()) != 0) fuzz_fail("chdir");
    // The sysop's log would grow by a line or more for every input of a long run.
    if (symlink("/dev/null", "FENWOLD.LOG") != 0) fuzz_fail("FENWOLD.LOG");
    null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Opened without O_CREAT, so reset_node_file has to have made the file already.
    node_file = open((root + "/ctrl/NODE.DAB").c_str(), O_RDWR | O_CLOEXEC);
    patient_fd = memfd_create("fuzz-patient-keys", MFD_CLOEXEC);
    std::string spaces(1 << 16, ' ');
    if (null_out < 0 || node_file < 0 || patient_fd < 0 ||
        write(patient_fd, spaces.data(), spaces.size()) != (ssize_t)spaces.size())
        fuzz_fail("scratch board");
}

void copy_text(char* field, size_t size, const char* text) {
    snprintf(field, size, "%s", text);
}

} // namespace

const std::string& board_root() {
    if (root.empty()) make_board();
    return root;
}

std::string board_file(std::string_view relative) {
    return board_root() + "/" + std::string(relative);
}

void reset_user_directory() {
    // 25-character names: Alice, Bob, Carol, a deleted user, Dave.
    std::string bytes;
    // A record's place is its user number. Each takes 25 + 2 = 27 bytes, so Carol, number 3,
    // starts at byte 54; the deleted user is 25 filler bytes.
    for (const char* name : {"Alice Smith", "Bob Jones", "Carol White", "", "Dave Black"}) {
        std::string rec = name;
        rec.resize(25, '\x03');
        bytes += rec + "\r\n";
    }
    write_bytes(board_file("data/USER/NAME.DAT"), bytes.data(), bytes.size());
}

void reset_node_file() {
    // Node 1 is the caller's; 2 runs a program, 3 is quiet, 4 waits for a call.
    NodeRecord recs[4] = {};
    recs[0] = {STATUS_IN_USE, 0, ACTION_AT_TRANSFER_MENU, 1, 0, 0, 0, 0};
    recs[1] = {STATUS_IN_USE, 0, ACTION_EXTERNAL_PROGRAM, 2, 28800, 0, 1, 0};
    recs[2] = {STATUS_QUIET, 1, ACTION_READING_MAIL, 3, 2400, FLAG_PAGING_OFF, 0, 0};
    uint8_t bytes[4 * NODE_RECORD_SIZE];
    for (int i = 0; i < 4; i++)
        node_record_encode(recs[i], bytes + i * NODE_RECORD_SIZE);
    std::string path = board_file("ctrl/NODE.DAB");
    // In place: the door's handle on the file stays valid.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // The truncation drops whatever a longer file from an earlier input left past the fourth
    // record.
    if (fd < 0 || pwrite(fd, bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes ||
        ftruncate(fd, sizeof bytes) != 0)
        fuzz_fail("NODE.DAB");
    close(fd);
}

void write_bytes(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    // With size 0 fwrite is skipped, so data may be null and the result is an empty file.
    if (!f || (size && fwrite(data, 1, size, f) != size))
        fuzz_fail("cannot write %s", path.c_str());
    fclose(f);
}

void write_text(const std::string& path, std::string_view text) {
    write_bytes(path, text.data(), text.size());
}

std::string read_bytes(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void fuzz_door_setup(const FuzzCaller& c) {
    board_root();
    // Each run in a session of its own: nothing of the last run (an end, a pushed key, an error)
    // carries over.
    new_session();
    configure(fenwold_settings());
    // The kit appends file names directly to its directory fields, so each must end in a
    // separator.
    std::string node_path = root + "/node1\\";
    copy_text(door.node_path, sizeof door.node_path, node_path.c_str());
    copy_text(door.user_name, sizeof door.user_name, c.name);
    copy_text(door.system_name, sizeof door.system_name, "Fuzz Board");
    copy_text(door.operator_name, sizeof door.operator_name, "The Sysop");
    copy_text(door.guru_name, sizeof door.guru_name, "The Guru");
    copy_text(door.control_path, sizeof door.control_path, (root + "/ctrl/").c_str());
    copy_text(door.data_path, sizeof door.data_path, (root + "/data/").c_str());
    door.node_total = 4;
    door.node_number = 1;
    door.time_allowed = 3600;
    door.user_term = c.term;
    door.screen_rows = c.rows;
    door.user_credits = c.credits;
    door.user_access = c.access;
    door.current_user = c.number;
    // Static because door keeps pointers to these after the function returns.
    static char program_1[] = "Fenwold Bank";
    static char program_2[] = "";
    static char* programs[] = {program_1, program_2};
    door.legacy.external_count = 2;
    door.legacy.external_names = programs;
    door.door_start_time = plat_time();
    door.node_file = node_file;
    door.name_length = 25;
    reset_session_state();

    // Process-wide switches: a driver that wants one on sets it after this call, as the transfer
    // driver does with debug_mode.
    debug_mode = false;
    withdraw_mode = false;
}

void fuzz_keys(const uint8_t* keys, size_t size) {
    board_root();
    // The previous input's keys are closed here, since fuzz_run spares descriptors that were open
    // before its body began.
    if (keys_fd >= 0) close(keys_fd);
    keys_fd = memfd_create("fuzz-keys", MFD_CLOEXEC);
    // Writing leaves the offset at the end, so without the seek the door would read no keys at
    // all.
    if (keys_fd < 0 || (size && write(keys_fd, keys, size) != (ssize_t)size) ||
        lseek(keys_fd, 0, SEEK_SET) != 0)
        fuzz_fail("key file");
    plat_console_attach(keys_fd, null_out);
}

void fuzz_patient_keys() {
    board_root();
    // One file serves every input; rewinding makes all 65536 spaces available again.
    lseek(patient_fd, 0, SEEK_SET);
    plat_console_attach(patient_fd, null_out);
}

bool fuzz_run_impl(void (*body)(void*), void* arg) {
    std::set<int> before = open_descriptors();
    // Neither the kit nor the door's code ends the process: the body returns, and the session
    // tells whether the kit ended it on the way.
    body(arg);
    // Taken before the flush, so the answer covers the body alone.
    bool went_on = !session_over();
    plat_out_flush();
    // The set is complete before the first close. If 0 to 6 were open before and the body left 7,
    // only 7 is closed; the board's own descriptors survive.
    for (int fd : open_descriptors())
        if (!before.count(fd)) close(fd);
    return went_on;
}

void fuzz_fail(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    fputs("fuzz invariant broken: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    // abort skips atexit handlers, so the scratch board stays on disk after a failure.
    abort();
}
