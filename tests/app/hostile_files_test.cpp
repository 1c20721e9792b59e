// The door where it meets a hostile file system and process state: closed standard descriptors,
// FIFOs, devices and links in place of the board's files, files it may not open, a log it cannot
// write, a file-size limit. What is checked is what a host and the sysop see: exit codes, the
// caller's line, the board's files, the files outside it, the sysop's log and the system log.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "door_run.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char MENU[] = "(D)eposit, or (Q)uit?";

std::string log_text(const DoorBoard& b) {
    return read_file(b.board.door_dir() + "/FENWOLD.LOG");
}

// Every file under dir with its contents (a link shows where it points), for "nothing changed".
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> all;
    std::function<void(const std::string&)> walk = [&](const std::string& d) {
        DIR* h = opendir(d.c_str());
        if (!h) return;
        while (struct dirent* e = readdir(h)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = d + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                walk(path);
            } else if (S_ISREG(st.st_mode)) {
                all[path] = read_file(path);
            } else {
                char target[512] = "";
                ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
                all[path] = n > 0 ? "-> " + std::string(target, (size_t)n) : "(special)";
            }
        }
        closedir(h);
    };
    walk(dir);
    return all;
}

// Ends the door with SIGTERM and says whether it went within a second.
bool ends_on_sigterm_within_a_second(PtyProcess& p) {
    if (p.exited) return true;
    p.kill_child(SIGTERM);
    auto start = std::chrono::steady_clock::now();
    bool ended = p.wait_exit(3000);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    return ended && ms < 1000;
}

// A datagram socket standing in for the system logger, named to the door by
// FENWOLD_SYSLOG_SOCKET.
struct SyslogSocket {
    TempDir dir;
    std::string path;
    int fd = -1;
    SyslogSocket() : path(dir / "log") {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, (struct sockaddr*)&a, sizeof a), 0) << strerror(errno);
    }
    ~SyslogSocket() { close(fd); }
    std::string env() const { return "FENWOLD_SYSLOG_SOCKET=" + path; }
    std::vector<std::string> messages() const {
        std::vector<std::string> got;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            got.emplace_back(buf, (size_t)n);
        return got;
    }
};

// ---------------------------------------------------------------------------------------------
// Standard descriptors

// A door started with standard input or output closed has no caller's line: it ends at once as
// after a hang-up, and NODE.DAB (the first file it keeps open) is never taken for the screen or
// the keys. Standard error alone closed changes nothing for the caller.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNullBeforeAnyFile) {
    struct Case {
        const char* redirect;
        bool line_missing;
    } cases[] = {{"<&-", true}, {">&-", true}, {"2>&-", false}, {"<&- >&- 2>&-", true}};
    for (const Case& c : cases) {
        DoorBoard b;
        std::string node_file = read_file(b.board.control_dir() + "NODE.DAB");
        PtyOptions o = door_options(b.board, 1, {});
        o.program = "/bin/sh";
        o.args = {"-c", std::string("exec \"$0\" 1 60 ") + c.redirect, FENWOLD_DOOR};
        o.use_pty = false;
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        p.send("Q");
        ASSERT_TRUE(p.wait_exit(5000)) << c.redirect;
        EXPECT_EQ(p.exit_code(), 0) << c.redirect;
        EXPECT_EQ(read_file(b.board.control_dir() + "NODE.DAB"), node_file) << c.redirect;
        EXPECT_FALSE(b.moduser_present());
        if (c.line_missing) {
            EXPECT_THAT(log_text(b), HasSubstr("the caller's line is gone: the door was started "
                                               "with standard input or output closed"))
                << c.redirect;
            EXPECT_THAT(p.out, Not(HasSubstr(MENU))) << c.redirect;
        } else {
            EXPECT_THAT(p.out, HasSubstr(MENU)) << c.redirect;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// FIFOs, devices and links in place of the board's files

// HARD_LINK is for the door's own files, which no link may reach: a board file that is a second
// name of another file is that file.
enum class Put {
    FIFO,
    LINK_TO_FIFO,
    LINK_TO_DEVICE,
    LINK_TO_NOTHING,
    DIRECTORY,
    FOREIGN_LINK,
    HARD_LINK,
};

const char* put_name(Put p) {
    switch (p) {
    case Put::FIFO:
        return "a FIFO";
    case Put::LINK_TO_FIFO:
        return "a link to a FIFO";
    case Put::LINK_TO_DEVICE:
        return "a link to a device";
    case Put::LINK_TO_NOTHING:
        return "a link to a missing file outside";
    case Put::DIRECTORY:
        return "a directory";
    case Put::FOREIGN_LINK:
        return "another user's link to a file outside";
    case Put::HARD_LINK:
        return "a hard link to a file outside";
    }
    return "?";
}

// Puts what in place of path; the targets of links lie in outside.
void put_in_place(Put what, const std::string& path, const TempDir& outside) {
    unlink(path.c_str());
    switch (what) {
    case Put::FIFO:
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
        break;
    case Put::LINK_TO_FIFO:
        mkfifo((outside / "fifo").c_str(), 0666);
        ASSERT_EQ(symlink((outside / "fifo").c_str(), path.c_str()), 0) << path;
        break;
    case Put::LINK_TO_DEVICE:
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0) << path;
        break;
    case Put::LINK_TO_NOTHING:
        ASSERT_EQ(symlink((outside / "created").c_str(), path.c_str()), 0) << path;
        break;
    case Put::DIRECTORY:
        make_dirs(path);
        break;
    case Put::FOREIGN_LINK:
        ASSERT_EQ(symlink((outside / "victim").c_str(), path.c_str()), 0) << path;
        ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << path;
        break;
    case Put::HARD_LINK:
        ASSERT_EQ(link((outside / "victim").c_str(), path.c_str()), 0) << path;
        break;
    }
}

// One row: a file of the board, what takes its place, the run that reaches it and what the
// caller's line or the log then says. An empty message: the run goes on as without the file.
struct HostileRow {
    const char* file;
    std::function<std::string(const DoorBoard&)> path;
    std::vector<Put> puts;
    std::vector<std::string> args;
    std::string keys;
    std::string shown;  // on the caller's line
    std::string logged; // in the sysop's log
    std::function<void(DoorBoard&)> prepare = nullptr;
};

std::string node_dir_file(const DoorBoard& b, const char* name) {
    return b.board.node_dir(1) + name;
}

// The table: add a row for any file the door opens.
std::vector<HostileRow> hostile_rows() {
    const std::vector<Put> all_fifo = {Put::FIFO, Put::LINK_TO_FIFO, Put::LINK_TO_DEVICE,
                                       Put::DIRECTORY};
    std::vector<Put> written = all_fifo;
    written.push_back(Put::LINK_TO_NOTHING);
    if (geteuid() == 0) written.push_back(Put::FOREIGN_LINK);
    return {
        {"the drop file XTRN.DAT",
         [](const DoorBoard& b) { return node_dir_file(b, "XTRN.DAT"); },
         all_fifo,
         {"1", "60"},
         "",
         "XTRN.DAT is a",
         "XTRN.DAT is a"},
        {"the node file NODE.DAB",
         [](const DoorBoard& b) { return b.board.control_dir() + "NODE.DAB"; },
         written,
         {"1", "60"},
         "",
         "Error opening",
         "cannot open the node file"},
        {"the user directory USER/NAME.DAT",
         [](const DoorBoard& b) { return b.board.data_dir() + "USER/NAME.DAT"; },
         all_fifo,
         {"1", "60"},
         "",
         "NOPEN: not a regular file: ",
         "cannot open the user directory"},
        {"the sysop's log FENWOLD.LOG",
         [](const DoorBoard& b) { return b.board.door_dir() + "/FENWOLD.LOG"; },
         written,
         {"1", "60", "withdraw"},
         "  ",
         "",
         ""},
        {"the ledger FENWOLD.DAT",
         [](const DoorBoard& b) { return b.board.ledger(); },
         written,
         {"1", "60"},
         "Dbob jones\r100\rY   ",
         "NOPEN: not a regular file: FENWOLD.DAT",
         ""},
        {"user 1's mailbox MSGS/0001.MSG",
         [](const DoorBoard& b) { return b.board.user_mailbox(1); },
         written,
         {"1", "60", "withdraw"},
         "  ",
         "NOPEN: not a regular file: ",
         "not delivered"},
        {"the recipient's mailbox MSGS/0002.MSG",
         [](const DoorBoard& b) { return b.board.user_mailbox(2); },
         written,
         {"1", "60"},
         "Dbob jones\r100\rY   ",
         "NOPEN: not a regular file: ",
         ""},
        {"a node mailbox MSGS/N002.MSG",
         [](const DoorBoard& b) { return b.board.node_mailbox(2); },
         written,
         {"1", "60"},
         "\x10"
         "2hello\r",
         "NOPEN: not a regular file: ",
         "",
         [](DoorBoard& b) {
             NodeRecord bob{};
             bob.status = STATUS_IN_USE;
             bob.node_user = 2;
             b.board.set_node(2, bob);
         }},
    };
}

TEST(HostileFiles, NoWriteOutsideTheBoardNoHangAndAMessage) {
    for (const HostileRow& row : hostile_rows()) {
        for (Put what : row.puts) {
            std::string where = std::string(row.file) + " as " + put_name(what);
            DoorBoard b;
            if (row.prepare) row.prepare(b);
            TempDir outside;
            write_file(outside / "victim", "the file outside");
            put_in_place(what, row.path(b), outside);
            if (::testing::Test::HasFatalFailure()) return;
            auto outside_before = tree(outside.path);

            PtyOptions o = door_options(b.board, 1, row.args);
            o.use_pty = false;
            PtyProcess p;
            ASSERT_TRUE(p.start(o)) << where;
            p.send(row.keys);
            std::string shown = row.shown;
            if (what == Put::FOREIGN_LINK && shown.rfind("NOPEN: ", 0) == 0)
                shown = "NOPEN: a symbolic link made by another user: ";
            auto said = [&] {
                return (shown.empty() || p.out.find(shown) != std::string::npos) &&
                       (row.logged.empty() || log_text(b).find(row.logged) != std::string::npos);
            };
            p.wait_until([&](const std::string&) { return said() || p.exited; }, 5000);
            p.settle(200, 2000);
            EXPECT_TRUE(said()) << where << "\n" << printable(p.out) << "\n" << log_text(b);
            EXPECT_TRUE(ends_on_sigterm_within_a_second(p)) << where;
            EXPECT_EQ(tree(outside.path), outside_before) << where;
            EXPECT_EQ(p.err, "") << where;
            EXPECT_THAT(p.out, Not(HasSubstr("FENWOLD.LOG"))) << where;
            // A FIFO was never opened for writing: nothing waits in it.
            if (what == Put::FIFO) {
                int fd = open(row.path(b).c_str(), O_RDONLY | O_NONBLOCK);
                char c;
                EXPECT_LE(read(fd, &c, 1), 0) << where;
                close(fd);
            }
        }
    }
}

// A file another node holds is retried for a few seconds; a hang-up or SIGTERM meanwhile ends the
// door at once, as in any other wait.
TEST(HostileFiles, SigtermEndsTheRetriesOfAHeldFile) {
    DoorBoard b;
    write_file(b.board.ledger(), "");
    int held = open(b.board.ledger().c_str(), O_RDWR);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    PtyOptions o = door_options(b.board, 1, {"1", "60", "withdraw"});
    o.use_pty = false;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    p.pump(700); // well inside the retries, which last over two seconds
    EXPECT_FALSE(p.exited);
    EXPECT_TRUE(ends_on_sigterm_within_a_second(p));
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_THAT(log_text(b), HasSubstr("the caller's line is gone: hung up"));
    EXPECT_EQ(read_file(b.board.user_mailbox(1)), "") << "no notice: nothing failed";
    close(held);
}

// The log may be a link the sysop made: it is followed to the file it names.
TEST(HostileFiles, TheSysopsLinkForTheLogIsFollowed) {
    DoorBoard b;
    TempDir elsewhere;
    write_file(elsewhere / "fenwold.log", "");
    ASSERT_EQ(
        symlink((elsewhere / "fenwold.log").c_str(), (b.board.door_dir() + "/FENWOLD.LOG").c_str()),
        0);
    PtyProcess p;
    run_door(p, b, 1, {"1", "60", "withdraw"}, "  ", false);
    EXPECT_THAT(read_file(elsewhere / "fenwold.log"), HasSubstr("notice to user 1: "));
}

// ---------------------------------------------------------------------------------------------
// Permissions

// Runs the door as an ordinary user: as root, user and group 65534 (the board made open to
// them); otherwise as this user, whom the files' modes bind already.
PtyOptions as_other_user(const DoorBoard& b, std::vector<std::string> args) {
    PtyOptions o = door_options(b.board, 1, {});
    o.use_pty = false;
    if (geteuid() != 0) {
        o.args = std::move(args);
        return o;
    }
    shell_output("chmod -R a+rwX '" + b.board.root() + "'");
    o.program = "setpriv";
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", FENWOLD_DOOR};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return o;
}

// Runs the door as o says, types keys and closes its input; *ms is how long it took to end.
void run_timed(PtyProcess& p, const PtyOptions& o, std::string_view keys, long long* ms) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.start(o));
    p.send(keys);
    p.close_input();
    ASSERT_TRUE(p.wait_exit(10000));
    auto took = std::chrono::steady_clock::now() - start;
    *ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

// A mailbox the door may not open is not a file another node holds: no retries, the caller and
// the log say "permission denied" with the path, and the log gives the hint.
TEST(Permissions, AMailboxTheDoorMayNotOpenFailsAtOnceAndSaysSo) {
    DoorBoard b;
    write_file(b.board.user_mailbox(1), "");
    PtyOptions o = as_other_user(b, {"1", "60", "withdraw"});
    ASSERT_EQ(chmod(b.board.user_mailbox(1).c_str(), 0), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(b.board.user_mailbox(1).c_str(), 0, 0), 0);
    }
    PtyProcess p;
    long long ms = 0;
    ASSERT_NO_FATAL_FAILURE(run_timed(p, o, "  ", &ms));
    EXPECT_LT(ms, 2000) << "retried as if the mailbox were held";
    std::string dos_path = b.board.data_dir() + "MSGS/0001.MSG"; // as the door opens it
    EXPECT_THAT(p.out, HasSubstr("NOPEN: permission denied: " + dos_path));
    EXPECT_THAT(p.out, Not(HasSubstr("ACCESS DENIED")));
    std::string log = log_text(b);
    EXPECT_THAT(log, HasSubstr("cannot open " + dos_path +
                               ": permission denied; every node's door must read and write the "
                               "board's shared files: run every node's door as one user, or as "
                               "users of one group with a umask of 002"));
    EXPECT_THAT(log, HasSubstr("notice to user 1 (not delivered): "));
    EXPECT_EQ(read_file(b.board.user_mailbox(1)), "");
}

// The ledger and the journal the door may not open: nothing moves, no retries, and the caller,
// the log and user 1's notice say "permission denied" (never "Creating" for the ledger).
TEST(Permissions, ALedgerOrJournalTheDoorMayNotOpenMovesNothingAndSaysSo) {
    struct Case {
        const char* file;
        const char* shown;
        const char* logged;
        const char* notice;
    } cases[] = {
        {"FENWOLD.DAT", "NOPEN: permission denied: FENWOLD.DAT",
         "cannot open FENWOLD.DAT: permission denied; every node's door must read and write",
         "Couldn't open FENWOLD.DAT while Alice Smith was on: permission denied!"},
        {"FENWOLD.JNL", "Couldn't open FENWOLD.JNL.",
         "failed, nothing moved (FENWOLD.JNL: permission denied; every node's door must read and "
         "write",
         "Couldn't open FENWOLD.JNL while Alice Smith was on: permission denied!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        DoorBoard b;
        write_file(b.board.ledger(), encode_all({{1, "Alice Smith", 40}}));
        std::string path = b.board.door_dir() + "/" + c.file;
        if (!file_present(path)) write_file(path, "");
        PtyOptions o = as_other_user(b, {"1", "60", "withdraw"});
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
        }
        std::string ledger = read_file(b.board.ledger());
        PtyProcess p;
        long long ms = 0;
        ASSERT_NO_FATAL_FAILURE(run_timed(p, o, "    ", &ms));
        EXPECT_LT(ms, 2000) << "retried as if the file were held";
        EXPECT_THAT(p.out, HasSubstr(c.shown));
        EXPECT_THAT(p.out, Not(HasSubstr("Creating")));
        EXPECT_THAT(log_text(b), HasSubstr(c.logged));
        EXPECT_THAT(log_text(b), HasSubstr("notice to user 1"));
        EXPECT_THAT(log_text(b), HasSubstr(c.notice));
        EXPECT_EQ(read_file(b.board.ledger()), ledger);
        EXPECT_FALSE(b.moduser_present());
    }
}

// A log the door may not write: the run is the caller's as ever, and the line goes to the system
// log with the reason, once.
TEST(Permissions, ALogTheDoorMayNotWriteGoesToTheSystemLogOnce) {
    DoorBoard b;
    SyslogSocket syslog_socket;
    std::string log = b.board.door_dir() + "/FENWOLD.LOG";
    write_file(log, "");
    PtyOptions o = as_other_user(b, {"1", "60", "withdraw"});
    ASSERT_EQ(chmod(log.c_str(), 0), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(log.c_str(), 0, 0), 0);
        chmod(syslog_socket.dir.path.c_str(), 0777);
        chmod(syslog_socket.path.c_str(), 0777);
    }
    o.env.push_back(syslog_socket.env());
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    p.send("  ");
    p.close_input();
    ASSERT_TRUE(p.wait_exit(10000));
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_EQ(read_file(log), "");
    EXPECT_EQ(p.err, "");
    std::vector<std::string> got = syslog_socket.messages();
    ASSERT_EQ(got.size(), 1u) << "two lines were lost, one message is sent";
    EXPECT_EQ(got[0].rfind("<12>", 0), 0u) << got[0]; // facility user, priority warning
    EXPECT_THAT(got[0], HasSubstr(" fenwold["));
    EXPECT_THAT(got[0], HasSubstr("cannot write the sysop's log " + b.board.door_dir() +
                                  "/FENWOLD.LOG: permission denied"));
    EXPECT_THAT(got[0], HasSubstr("the line: "));
}

// ---------------------------------------------------------------------------------------------
// SIGXFSZ and a log that cannot be written

// The start-up failure path logs before anything else is set up: a log past the file-size limit
// must not kill the door (SIGXFSZ), and its line reaches the system log.
TEST(FileSizeLimit, TheStartUpFailurePathIsNotKilledByALogPastTheLimit) {
    DoorBoard b;
    SyslogSocket syslog_socket;
    std::string log = b.board.door_dir() + "/FENWOLD.LOG";
    write_file(log, "");
    ASSERT_EQ(truncate(log.c_str(), 2 * 1024 * 1024), 0);
    ASSERT_EQ(truncate(log.c_str(), 2 * 1024 * 1024 - 1), 0);
    {
        int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(fd, "\n", 1), 1);
        close(fd);
    }
    PtyOptions o = door_options(b.board, 1, {});
    o.program = "/bin/sh";
    o.args = {"-c", "ulimit -f 1000; exec \"$0\" 1 60", FENWOLD_DOOR};
    o.env = {"SBBSNODE=", syslog_socket.env()};
    o.use_pty = false;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    p.send("x");
    p.close_input();
    ASSERT_TRUE(p.wait_exit(5000));
    EXPECT_EQ(p.term_signal(), 0) << "killed by signal " << p.term_signal();
    EXPECT_EQ(p.exit_code(), 1);
    EXPECT_THAT(p.out, HasSubstr("SBBSNODE variable must be set!"));
    std::vector<std::string> got = syslog_socket.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], HasSubstr("File too large"));
    EXPECT_THAT(got[0], HasSubstr("start-up failed: SBBSNODE is not set"));
}

} // namespace
