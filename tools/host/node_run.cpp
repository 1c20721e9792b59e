// A run of the door on a node, as the stand-in records it: which process on which machine holds
// the node, so that a run that ended without giving the node back (killed, or its machine lost
// the board's mount) is finished by the next run or by `node N free`, and its credit change is
// applied exactly once.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

std::string run_path(const Board& board, int node) {
    return board.host_dir() + "node" + std::to_string(node) + ".run";
}

// Gives "" both for a file that cannot be opened and for one with an empty first line; callers
// take either as "not known".
std::string first_line_of(const char* path) {
    char text[256] = "";
    FILE* f = fopen(path, "re");
    if (!f) return "";
    if (!fgets(text, sizeof text, f)) text[0] = 0;
    fclose(f);
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The 22nd field of /proc/PID/stat: when the process started, in clock ticks since the boot.
// 0 when there is no such process, or it is a zombie (it has ended).
uint64_t start_time_of(long pid) {
    if (pid <= 0) return 0;
    std::string stat = first_line_of(("/proc/" + std::to_string(pid) + "/stat").c_str());
    // The command name in field 2 stands in parentheses and may itself hold blanks or a ')', so
    // fields are counted from the last ')'.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    const char* p = stat.c_str() + close_paren + 1; // " S ppid ..." : state is field 3
    char state = 0;
    unsigned long long start = 0;
    // The 18 starred conversions skip fields 4 to 21 and are not counted in the result, so 2 means
    // that both the state and field 22 were read.
    if (sscanf(p,
               " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d "
               "%llu",
               &state, &start) != 2 ||
        state == 'Z' || state == 'X')
        return 0;
    return start;
}

// The link's text names the process number space, so run_life can compare it as a plain string.
// readlink adds no end mark, hence the byte kept free for it.
std::string pid_namespace() {
    char link[128];
    ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link - 1);
    if (n <= 0) return "";
    link[n] = 0;
    return link;
}

// Two 32-bit values as eight hex digits each: 16 characters and the closing zero fill text
// exactly.
std::string hex_token() {
    char text[17];
    snprintf(text, sizeof text, "%08x%08x", plat_random32(), plat_random32());
    return text;
}

bool write_all(int fd, const std::string& text) {
    return plat_write_full(fd, text.data(), text.size()) == text.size();
}

// Syncing the directory makes an added or removed name last through a crash; fsync on the file
// alone covers its contents. A failure here is not reported.
void sync_host_dir(const Board& board) {
    int fd = open(board.host_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The last whole line with the key wins, so a line appended by run_note overrides an earlier one.
// In "token=ab\nuser=5\n" the key "user" matches at offset 9 and gives the one character at 14,
// "5".
std::string field(const std::string& text, const char* key) {
    std::string found, want = std::string(key) + "=";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break; // a line cut short by a stop is not taken
        if (text.compare(at, want.size(), want) == 0)
            found = text.substr(at + want.size(), end - at - want.size());
        at = end + 1;
    }
    return found;
}

// A missing or empty value, or one with anything after its digits ("12x"), gives otherwise.
long number_field(const std::string& text, const char* key, long otherwise) {
    std::string v = field(text, key);
    char* end = nullptr;
    long n = v.empty() ? otherwise : strtol(v.c_str(), &end, 10);
    return v.empty() || *end != 0 ? otherwise : n;
}

} // namespace

// Builds the identity by which a run is later recognised: the token names the run, while machine,
// boot, process space, pid and start time let run_life tell whether it still lives. run_life also
// calls this to learn where it is running itself.
RunRecord this_process_run(int node, int user) {
    RunRecord r;
    r.node = node;
    r.user = user;
    r.token = hex_token();
    char name[256] = "";
    // A name that is cut to fit may come back without an end mark; the last byte of the zeroed
    // buffer is held back for it.
    if (gethostname(name, sizeof name - 1) != 0) name[0] = 0;
    r.machine = name;
    r.boot = first_line_of("/proc/sys/kernel/random/boot_id");
    r.pid_space = pid_namespace();
    r.host_pid = getpid();
    r.host_start = start_time_of(r.host_pid);
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    r.started = stamp;
    return r;
}

// The lock has a file of its own because the record is linked and unlinked while the lock is held;
// run_remove leaves the lock file in place. run_claim and finish_run both take it, so a claim and
// a finish of the same node take turns.
int run_lock(const Board& board, int node) {
    return open_shared(run_path(board, node) + ".lock", O_RDWR | O_CREAT, true);
}

// Fills *holder for the caller only when the result is HELD. The lock is held until return,
// through the PlatFile.
RunClaim run_claim(const Board& board, const RunRecord& run, RunRecord* holder) {
    PlatFile lock(run_lock(board, run.node));
    if (!lock.is_open()) return RunClaim::FAILED;
    std::string path = run_path(board, run.node);
    std::string temp = path + "." + run.token;
    char text[1024];
    snprintf(text, sizeof text,
             "# fenwold-host run: while this file exists, node %d belongs to this run\n"
             "token=%s\nuser=%d\nmachine=%s\nboot=%s\npid_space=%s\nhost_pid=%ld\n"
             "host_start=%llu\nstarted=%s\n",
             run.node, run.token.c_str(), run.user, run.machine.c_str(), run.boot.c_str(),
             run.pid_space.c_str(), run.host_pid, static_cast<unsigned long long>(run.host_start),
             run.started.c_str());
    // Written whole under a name of its own, then linked to the node's name: the node's record
    // appears whole or not at all, and of two runs only one gets the name.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail("cannot make %s: %s", temp.c_str(), strerror(errno));
        return RunClaim::FAILED;
    }
    bool written = write_all(fd, text) && fsync(fd) == 0;
    // close and unlink may change errno, so the cause is kept for the message.
    int error = errno;
    close(fd);
    if (!written) {
        unlink(temp.c_str());
        fail("cannot write %s: %s", temp.c_str(), strerror(error));
        return RunClaim::FAILED;
    }
    // link refuses a name that exists, where rename would silently replace the holder's record.
    int linked = link(temp.c_str(), path.c_str());
    error = errno;
    // The temporary name goes whether or not the link was made; after a success the file lives on
    // under the node's name.
    unlink(temp.c_str());
    if (linked == 0) {
        sync_host_dir(board);
        return RunClaim::CLAIMED;
    }
    if (error != EEXIST) {
        fail("cannot make %s: %s", path.c_str(), strerror(error));
        return RunClaim::FAILED;
    }
    // The name was taken, so the holder is read for the caller to report. If the record has
    // vanished by now, there is no holder to name and the claim counts as failed.
    bool exists = false;
    if (!run_read(board, run.node, holder, &exists)) return RunClaim::FAILED;
    return exists ? RunClaim::HELD : RunClaim::FAILED;
}

// No record is a success with *exists false. Look at the return value first: an unreadable record
// returns false with *exists already true.
bool run_read(const Board& board, int node, RunRecord* run, bool* exists) {
    *run = RunRecord();
    *exists = false;
    std::string path = run_path(board, node);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        fail("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    PlatFile file(fd);
    std::string text;
    char buf[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    if (n < 0) {
        fail("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    *exists = true;
    run->node = node;
    run->token = field(text, "token");
    run->user = static_cast<int>(number_field(text, "user", 0));
    run->machine = field(text, "machine");
    run->boot = field(text, "boot");
    run->pid_space = field(text, "pid_space");
    run->host_pid = number_field(text, "host_pid", 0);
    run->host_start = static_cast<uint64_t>(number_field(text, "host_start", 0));
    run->door_pid = number_field(text, "door_pid", 0);
    run->door_start = static_cast<uint64_t>(number_field(text, "door_start", 0));
    // -1 marks a value that was never noted; release_node then falls back to waiting for a call,
    // the main menu and detail 0.
    run->before_status = static_cast<int>(number_field(text, "before_status", -1));
    run->before_action = static_cast<int>(number_field(text, "before_action", -1));
    run->before_detail = static_cast<int>(number_field(text, "before_detail", -1));
    run->started = field(text, "started");
    // Without these three the run can be neither matched, credited nor checked for life. door_pid
    // may be missing, since it is added only after the claim.
    if (run->token.empty() || run->user < 1 || run->host_pid <= 0) {
        fail("%s does not read as a run of the stand-in (a stop while it was made?); remove it "
             "by hand once nothing runs on node %d",
             path.c_str(), node);
        return false;
    }
    return true;
}

// Each line must end in '\n', or field will not see it. Without O_CREAT a record that is gone
// makes this fail, instead of leaving a new file that holds only the added lines.
bool run_note(const Board& board, int node, const std::string& lines) {
    std::string path = run_path(board, node);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        fail("cannot add to %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    bool ok = write_all(fd, lines) && fsync(fd) == 0;
    int error = errno;
    close(fd);
    if (!ok) fail("cannot add to %s: %s", path.c_str(), strerror(error));
    return ok;
}

bool run_note_door(const Board& board, int node, long door_pid) {
    return run_note(board, node,
                    "door_pid=" + std::to_string(door_pid) +
                        "\ndoor_start=" + std::to_string(start_time_of(door_pid)) + "\n");
}

// A record that is already gone counts as removed. Once the name is free another run can claim the
// node, so finish_run calls this last, after the credits and the node are settled.
bool run_remove(const Board& board, int node) {
    std::string path = run_path(board, node);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail("cannot remove %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    sync_host_dir(board);
    return true;
}

// Answers ENDED only when it can be proved from here; finish_ended_runs acts on that answer alone.
// After a reboot the boot id differs, so even a run of this same machine is ELSEWHERE.
RunLife run_life(const RunRecord& run) {
    RunRecord here = this_process_run(run.node, run.user);
    // Process numbers mean something only on the same machine since the same boot, in the same
    // process number space.
    // Without /proc nothing here can be checked either.
    if (run.machine != here.machine || run.boot != here.boot || run.pid_space != here.pid_space ||
        here.host_start == 0 || here.boot.empty())
        return RunLife::ELSEWHERE;
    // A pid can be given out again, so the start time must match too: a run noted as pid 4242,
    // start 9000 is not alive if 4242 now shows 15000. A noted start of 0 means unknown, and then
    // any live process with that pid counts.
    auto alive = [](long pid, uint64_t start) {
        uint64_t now = start_time_of(pid);
        return now != 0 && (start == 0 || now == start);
    };
    if (alive(run.host_pid, run.host_start)) return RunLife::RUNNING;
    // The door may outlive a host that was killed, and can still leave its MODUSER.DAT, so the run
    // is not over until both have ended.
    if (run.door_pid > 0 && alive(run.door_pid, run.door_start)) return RunLife::RUNNING;
    return RunLife::ENDED;
}

// A phrase without a full stop, since callers set it in the middle of their own messages.
std::string run_text(const RunRecord& run) {
    std::string text = "fenwold-host run pid " + std::to_string(run.host_pid);
    if (run.door_pid > 0) text += " (its door pid " + std::to_string(run.door_pid) + ")";
    text += " on machine " + (run.machine.empty() ? std::string("?") : run.machine) +
            ", for user #" + std::to_string(run.user);
    if (!run.started.empty()) text += ", started " + run.started;
    return text;
}

// Only reports why the node cannot be had; it changes nothing. The life is looked up afresh, so
// the advice fits the holder's state at this moment: a running holder gets no hint to free the
// node.
void say_node_held(const Board& board, const RunRecord& run) {
    std::string free_it =
        "`fenwold-host node " + board.root + " " + std::to_string(run.node) + " free`";
    switch (run_life(run)) {
    case RunLife::RUNNING:
        fail("node %d is in use: %s is still running", run.node, run_text(run).c_str());
        break;
    case RunLife::ELSEWHERE:
        fail("node %d is in use by %s, which cannot be checked from this machine; if that run "
             "has ended (its machine stopped or lost the board's mount), free the node with %s",
             run.node, run_text(run).c_str(), free_it.c_str());
        break;
    case RunLife::ENDED:
        fail("node %d was left in use by %s, which has ended; its call could not be finished "
             "(see above): put that right and run %s",
             run.node, run_text(run).c_str(), free_it.c_str());
        break;
    }
}
