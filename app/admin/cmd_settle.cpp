// settle: a stopped credit move that the doors cannot settle by themselves, settled on the
// sysop's word. Without --undo or --finish it only shows the move, what the next door will do
// with it, and what each choice does to whose credits.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "admin.h"

using namespace dkit;

namespace {

const char HELP[] =
    "usage: fenwold-admin settle BOARD [--undo | --finish | --discard] [--node DIR]...\n"
    "BOARD is a board made by fenwold-host create, or the door directory of any board (where\n"
    "FENWOLD.DAT and FENWOLD.JNL are).\n"
    "Shows the credit move a stopped door left pending in FENWOLD.JNL: who gave or\n"
    "collected how much on which node, what the ledger and the node directory hold now, and\n"
    "what the next door will do with it. Doors settle a stopped move by themselves; they\n"
    "leave it to the sysop, and refuse every move until then, only when the files cannot tell\n"
    "what happened: the board was copied, moved or restored, a node directory was made again\n"
    "or cleaned up, something that is not the door's own file is under a move file's name,\n"
    "the journal fails a check, or a node directory holds move files (FWnnnnnn.NEW,\n"
    "FWnnnnnn.MRK) that no journal explains.\n"
    "  --undo     the ledger record goes back to what it held before the move\n"
    "  --finish   the ledger record holds what the move made of it\n"
    "  --discard  for a journal that fails its check, or move files that no journal\n"
    "             explains: the journal is emptied and those files removed; the ledger is\n"
    "             left as it is\n"
    "  --node DIR also look at this node directory (a door directory given as BOARD does not\n"
    "             tell where the nodes are; a board made by fenwold-host create does)\n"
    "A word the files disprove is refused, with the reason: --undo while the move's own\n"
    "MODUSER.DAT waits for the host (the host would still apply it), --finish for a move that\n"
    "never reached its rename (the host never got the change). Settle holds the ledger as a\n"
    "door does, and changes move files only in the board's own node directories, and only when\n"
    "the journal names this very ledger. The sysop's log says what was done. MODUSER.DAT is\n"
    "never written: where the files cannot tell whether the host applied the caller's change,\n"
    "this command says whose credits each choice leaves to be put right by hand.\n";

const char* state_text(const SettlePlan& p) {
    switch (p.state) {
    case JournalState::PREPARED:
        return "stopped before its rename: the host has not applied the caller's change";
    case JournalState::COMMITTING:
        return "stopped at or after its rename: the node directory tells whether the host got "
               "the caller's change";
    case JournalState::UNKNOWN:
        return "its door could not tell whether its rename happened";
    default:
        return "";
    }
}

std::string record_text(const uint8_t* bytes, size_t length) {
    if (length < BANK_RECORD_SIZE) return "no record (the end of the ledger)";
    BankRecord r;
    bank_record_decode(bytes, &r);
    return "#" + std::to_string(r.unum) + " " + shown_text(std::string(r.uname), false) + ", " +
           std::to_string(r.credits) + " credits";
}

void log_line(const std::string& door_dir, const char* text) {
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " sysop: " + text + "\n";
    std::string path = door_dir + sysop_log_file();
    File f(open_unlocked(path, O_WRONLY | O_APPEND | O_CREAT));
    // The sysop's own line beside the door's: a log that cannot take it is no reason to stop.
    if (f.is_open()) (void)write_full(f.fd, line.data(), line.size());
}

// A door that could not tell how its move ended (its hold of the ledger was lost, or its rename
// could not be told) leaves FWnnnnnn.UNK beside the ledger: the journal may no longer show that
// move, since the next door settles what it can from the node directory. Each note is shown; the
// sysop removes it once the caller's credits are checked. Returns how many there are.
int show_unknown_notes() {
    DIR* d = opendir(".");
    if (!d) return 0;
    int count = 0;
    while (struct dirent* e = readdir(d)) {
        size_t len = strlen(e->d_name);
        if (len != 12 || strncmp(e->d_name, "FW", 2) != 0 || strcmp(e->d_name + 8, ".UNK") != 0)
            continue;
        char text[512] = "";
        FILE* f = fopen(e->d_name, "r");
        if (f) {
            if (!fgets(text, sizeof text, f)) text[0] = 0;
            fclose(f);
        }
        text[strcspn(text, "\r\n")] = 0;
        if (count++ == 0) printf("A door could not tell how its credit move ended:\n");
        printf("  %s: %s\n", e->d_name, shown_text(std::string(text), false).c_str());
    }
    closedir(d);
    if (count > 0)
        printf("The log tells what the next door did with each (\"interrupted ... undone\" or "
               "\"finished\"); check the caller's credits, then remove the note.\n");
    return count;
}

} // namespace

// Shows the pending move of plan (called with the ledger held). Used by ledger too.
void show_pending_move(const SettlePlan& plan) {
    const Move& m = plan.m;
    long credits = move_credits(m);
    BankRecord after;
    bank_record_decode(m.new_bytes, &after);
    std::string recipient =
        "#" + std::to_string(after.unum) + " " + shown_text(std::string(after.uname), false);
    if (plan.state == JournalState::INVALID) {
        printf("A stopped move is pending in FENWOLD.JNL, but %s.\n", plan.why);
        // What it says, for the sysop to weigh: none of it is relied on.
        if (m.kind != MOVE_DEPOSIT && m.kind != MOVE_WITHDRAWAL) return;
        printf("As far as it reads (unchecked): a %s of %ld credits on node %u, the ledger "
               "record at offset %lld to go from %s to %s.\n",
               move_name(m.kind), credits, (unsigned)m.node, (long long)m.offset,
               record_text(m.old_bytes, m.old_length > BANK_RECORD_SIZE ? 0 : m.old_length).c_str(),
               record_text(m.new_bytes, BANK_RECORD_SIZE).c_str());
        return;
    }
    if (m.kind == MOVE_DEPOSIT)
        printf("Pending: a deposit of %ld credits from user #%d on node %u to %s.\n", credits,
               m.caller, (unsigned)m.node, recipient.c_str());
    else
        printf("Pending: a withdrawal of %ld credits by %s on node %u.\n", credits,
               recipient.c_str(), (unsigned)m.node);
    printf("  node directory: %s\n", m.node_path);
    printf("  ledger record at offset %lld: before %s; after %s\n", (long long)m.offset,
           record_text(m.old_bytes, m.old_length).c_str(),
           record_text(m.new_bytes, BANK_RECORD_SIZE).c_str());
    printf("  the move was %s.\n", state_text(plan));
    switch (plan.action) {
    case Settle::UNDO:
        printf("The next door undoes it: the record goes back, nobody's credits change.\n");
        break;
    case Settle::FINISH:
        printf("The next door finishes it: the host has applied the change; the record keeps "
               "its new value.\n");
        break;
    case Settle::PENDING:
        printf("The next door leaves it pending (%s), and refuses every move until it is "
               "settled with fenwold-admin settle.\n",
               plan.why);
        break;
    case Settle::NOTHING:
        break;
    }
}

// What ledger shows of the journal: nothing when no move is pending.
void show_journal(const std::string& door_dir) {
    std::string journal_path = door_dir + JOURNAL_FILE;
    if (!file_there(journal_path)) return;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd) || chdir(door_dir.c_str()) != 0) return;
    int fd = open_shared(door_dir + BANK_FILE, O_RDONLY, false);
    if (fd >= 0) {
        File ledger(fd);
        bool created = false;
        File journal;
        if (!own_open("", JOURNAL_FILE, &journal.fd, &created)) {
            printf("warning: cannot read %s: %s\n", journal_path.c_str(), strerror(errno));
        } else {
            SettlePlan plan = settle_plan(ledger.fd, journal.fd);
            if (plan.state != JournalState::EMPTY && plan.state != JournalState::TORN) {
                printf("\n");
                show_pending_move(plan);
                printf("The records above are as the ledger holds them now, the pending move "
                       "included.\n");
            }
        }
    }
    if (chdir(cwd) != 0) fail("cannot return to %s", cwd);
}

namespace {

// The node directories settle may change: those of the board it was given (or named by --node),
// as the system resolves them.
struct NodeDirs {
    std::vector<std::string> dos;  // as the door writes them, relative to the door directory
    std::vector<std::string> real; // resolved
};

std::string resolved(const std::string& dos_path) {
    std::string mapped;
    if (!mapped_path(dos_path.empty() ? "." : dos_path, &mapped)) return "";
    char real[PATH_MAX];
    if (!realpath(mapped.empty() ? "." : mapped.c_str(), real)) return "";
    return real;
}

bool inside(const NodeDirs& dirs, const char* node_path) {
    std::string r = resolved(node_path);
    if (r.empty()) return false;
    for (const std::string& d : dirs.real)
        if (d == r) return true;
    return false;
}

// Move files no journal explains, in every node directory known; *listing says which.
bool unexplained_strays(const NodeDirs& dirs, std::string* listing) {
    bool any = false;
    for (const std::string& d : dirs.dos) {
        char why[200] = "";
        int r = stray_files(d.c_str(), false, why, sizeof why);
        if (r < 0) {
            *listing += "  " + d + " cannot be read\n";
            any = true;
        } else if (r > 0) {
            *listing += std::string("  ") + why + "\n";
            any = true;
        }
    }
    return any;
}

void show_choice(const char* board, const char* word, const char* refused,
                 const std::string& does) {
    printf("fenwold-admin settle %s %s\n", board, word);
    if (refused[0])
        printf("  refused: %s.\n", refused);
    else
        printf("  %s\n", does.c_str());
}

} // namespace

int cmd_settle(const Args& args) {
    bool undo = args.has("undo"), finish = args.has("finish"), discard = args.has("discard");
    if (undo + finish + discard > 1) {
        fail("settle takes one of --undo, --finish and --discard");
        return EXIT_USAGE;
    }
    const char* word = undo ? "--undo" : finish ? "--finish" : discard ? "--discard" : nullptr;
    // A stand-in's board, or a door directory as a real host's board has it.
    BoardDirs board;
    if (!board_dirs(args, {BANK_FILE}, &board, false)) return EXIT_FAILED;
    std::string door_dir = board.door_dir;
    // The journal's node directory is a path as the door saw it from its working directory.
    if (chdir(door_dir.c_str()) != 0) {
        fail("cannot enter %s: %s", door_dir.c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    // From here on the door directory is the working directory: a relative one given would
    // name another directory now.
    char here[PATH_MAX];
    if (door_dir[0] != '/' && getcwd(here, sizeof here)) door_dir = std::string(here) + "/";
    // Shown first, so that "Nothing is pending" is never said while a door's outcome is unknown.
    bool notes = show_unknown_notes() > 0;
    NodeDirs dirs;
    dirs.dos = board.nodes;
    for (const std::string& d : dirs.dos)
        dirs.real.push_back(resolved(d));
    // Held as a door holds it, from the first look to the last change: a door, or another
    // settle, waits meanwhile, and each finds what the other left.
    int fd = open_shared(door_dir + BANK_FILE, O_RDWR, true);
    if (fd < 0) return EXIT_FAILED;
    File ledger(fd);
    const char* b = args.positional[0].c_str();
    SettlePlan plan;
    File journal;
    bool journal_there = false;
    if (own_exists("", JOURNAL_FILE, &journal_there).ok() && journal_there) {
        bool created = false;
        if (!own_open("", JOURNAL_FILE, &journal.fd, &created)) {
            fail("cannot open %s%s: %s", door_dir.c_str(), JOURNAL_FILE, strerror(errno));
            return EXIT_FAILED;
        }
        plan = settle_plan(ledger.fd, journal.fd);
    }
    const Move& m = plan.m;
    bool no_move = plan.state == JournalState::EMPTY || plan.state == JournalState::TORN;
    // Move files with no journal to explain them, or beside a journal that fails its check.
    if (no_move || (plan.state == JournalState::INVALID && !plan.readable)) {
        std::string listing;
        bool strays = unexplained_strays(dirs, &listing);
        if (no_move && !strays) {
            printf("%s: the journal holds no move, and no node directory looked at holds move "
                   "files that no journal explains.\n",
                   notes ? "No move is pending in the journal" : "Nothing is pending");
            if (word) printf("Nothing was changed.\n");
            return 0;
        }
        std::string does;
        if (no_move) {
            printf("No move is pending in FENWOLD.JNL, but move files are left that no journal "
                   "explains:\n%s",
                   listing.c_str());
            printf("A change file there never reached the host (it was never renamed to "
                   "MODUSER.DAT). Its move's journal is gone: if the ledger holds that move's "
                   "record, fenwold-admin ledger shows it.\n");
            does = "removes these files; the ledger stays as it is, so this changes nobody's "
                   "credits: where the stopped move wrote its record, that stays (fenwold-host "
                   "ledger lists it)";
        } else {
            show_pending_move(plan);
            if (!listing.empty()) printf("Move files no journal explains:\n%s", listing.c_str());
            does = "empties the journal and removes the board's move files that no journal then "
                   "explains; the ledger stays as it is, so this changes nobody's credits: where "
                   "the stopped move wrote its record, that stays (fenwold-admin ledger lists it)";
        }
        const char* why_not = no_move ? "no move is pending: there is no record to put back or "
                                        "finish; use --discard"
                                      : "the journal fails its check: what it holds cannot be "
                                        "put into the ledger; use --discard";
        if (!word) {
            printf("\n");
            show_choice(b, "--discard", "", does);
            printf("(--undo and --finish: %s.)\n", why_not);
            return 0;
        }
        if (!discard) {
            fail("%s refused: %s", word, why_not);
            return EXIT_FAILED;
        }
        if (journal.is_open() && !no_move && !journal_clear(journal.fd)) {
            fail("cannot write %s%s: %s", door_dir.c_str(), JOURNAL_FILE, strerror(errno));
            return EXIT_FAILED;
        }
        bool ok = true;
        for (const std::string& d : dirs.dos) {
            char why[200];
            if (stray_files(d.c_str(), false, why, sizeof why) != 0 &&
                !remove_stray_files(d.c_str()))
                ok = false;
        }
        std::string text = no_move ? "move files that no journal explained removed by the "
                                     "sysop's word"
                                   : "a journal that failed its check emptied by the sysop's word";
        log_line(door_dir, text.c_str());
        printf("\nDone: %s.\n", text.c_str());
        std::string left;
        if (!ok || unexplained_strays(dirs, &left)) {
            fail("some move files stay:\n%s", left.c_str());
            return EXIT_FAILED;
        }
        return 0;
    }
    show_pending_move(plan);
    long credits = move_credits(m);
    BankRecord after;
    bank_record_decode(m.new_bytes, &after);
    std::string caller = m.kind == MOVE_DEPOSIT ? "user #" + std::to_string(m.caller)
                                                : shown_text(std::string(after.uname), false);
    // Files are changed only in a node directory of the board given (by its resolved path), or,
    // where the board's node directories are not known, where the journal names this ledger.
    bool ours =
        plan.node_dir_ok && (dirs.real.empty() ? plan.same_ledger : inside(dirs, m.node_path));
    if (!ours)
        printf("  %s is not one of this board's node directories for this ledger: settle "
               "changes the ledger only, and no file there.\n",
               m.node_path);
    if (plan.host_waiting) {
        char path[80];
        printf("  %s waits for the host: the move's own change (%+d for %s).\n",
               shown_path(m.node_path, CHANGE_FILE, path, sizeof path), (int)m.change,
               caller.c_str());
    }
    std::string change = "(" + std::to_string(m.change) + ")";
    bool proven = !plan.may_undo || !plan.may_finish;
    std::string undo_does =
        "the ledger record goes back to " + record_text(m.old_bytes, m.old_length) + "." +
        (proven ? " The host never got the change: nobody else's credits change."
                : " If the host applied the change " + change + " to " + caller +
                      ", give that back by hand.");
    std::string finish_does =
        "the ledger record holds " + record_text(m.new_bytes, BANK_RECORD_SIZE) + "." +
        (plan.host_waiting ? " The host applies the waiting " + std::string(CHANGE_FILE) + "."
         : proven          ? ""
                           : " If the host did not apply the change " + change + " to " + caller +
                        ", make it by hand.");
    if (!word) {
        printf("\n");
        show_choice(b, "--undo", plan.refuse_undo, undo_does);
        show_choice(b, "--finish", plan.refuse_finish, finish_does);
        return 0;
    }
    if (discard) {
        fail("--discard refused: the journal holds a whole move; settle it with --undo or "
             "--finish");
        return EXIT_FAILED;
    }
    if (undo && !plan.may_undo) {
        fail("--undo refused: %s", plan.refuse_undo);
        return EXIT_FAILED;
    }
    if (finish && !plan.may_finish) {
        fail("--finish refused: %s", plan.refuse_finish);
        return EXIT_FAILED;
    }
    const char* bad = "";
    bool done = undo && ours ? undo_move(ledger.fd, journal.fd, m, true, plan.marked, &bad)
                             : settle_force(ledger.fd, journal.fd, m, finish, ours, &bad);
    if (!done) {
        fail("cannot write %s: %s", bad, strerror(errno));
        return EXIT_FAILED;
    }
    char text[400];
    snprintf(text, sizeof text,
             "the stopped %s of %ld %s on node %u (ledger offset %lld) %s by the sysop's word",
             move_name(m.kind), credits, credits == 1 ? "credit" : "credits", (unsigned)m.node,
             (long long)m.offset, finish ? "finished" : "undone");
    log_line(door_dir, text);
    printf("\nDone: %s.\n", text);
    return 0;
}

const Command CMD_SETTLE = {
    "settle",
    "settle a stopped credit move the doors leave to the sysop",
    HELP,
    {{"undo", false}, {"finish", false}, {"discard", false}, {"node", true}},
    1,
    {},
    "settle takes one board directory (see --help)",
    cmd_settle};
