// settle: a stopped credit move that the doors cannot settle by themselves, settled on the
// sysop's word. Without --undo or --finish it only shows the move, what the next door will do
// with it, and what each choice does to whose credits.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host.h"
#include "journal.h"
#include "platform.h"

using namespace dkit;

namespace {

const char HELP[] =
    "usage: fenwold-host settle BOARD [--undo | --finish]\n"
    "BOARD is a board made by fenwold-host create, or the door directory of any board (where\n"
    "FENWOLD.DAT and FENWOLD.JNL are).\n"
    "Shows the credit move a stopped door left pending in FENWOLD.JNL: who gave or\n"
    "collected how much on which node, what the ledger and the node directory hold now, and\n"
    "what the next door will do with it. Doors settle a stopped move by themselves; they\n"
    "leave it to the sysop, and refuse every move until then, only when the files cannot tell\n"
    "what happened: the board was copied, moved or restored, a node directory was made again\n"
    "or cleaned up, another program changed the ledger record, or the journal fails a check.\n"
    "  --undo    the ledger record goes back to what it held before the move\n"
    "  --finish  the ledger record holds what the move made of it\n"
    "Either way the journal is emptied and the move's own files in the node directory are\n"
    "removed, and the sysop's log says what was done. MODUSER.DAT is never written: where the\n"
    "host did (or did not) apply the caller's change, this command says whose credits to put\n"
    "right by hand.\n";

// The text follows "the move was" in show_pending_move. EMPTY and TORN are turned away by both of
// its callers, and INVALID returns before this is reached, so the default only guards against a
// state with no words of its own.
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

// The length is tested before anything is decoded. A move that added a record at the end of the
// ledger has no old record, so its old_length is short and gives words here instead of a user and
// credits read from bytes that hold none.
std::string record_text(const uint8_t* bytes, size_t length) {
    if (length < BANK_RECORD_SIZE) return "no record (the end of the ledger)";
    BankRecord r;
    bank_record_decode(bytes, &r);
    return "#" + std::to_string(r.unum) + " " + shown_text(std::string(r.uname), false) + ", " +
           std::to_string(r.credits) + " credits";
}

// Called once the move has been settled, so a log that cannot be opened or written is passed over:
// the settlement stands either way. No separator is put between directory and file name, so
// door_dir must end in a slash.
void log_line(const std::string& door_dir, const char* text) {
    // Starts empty so that a failing localtime_r still leaves a valid string; the line then begins
    // at " sysop:" without a time.
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " sysop: " + text + "\n";
    std::string path = door_dir + SYSOP_LOG_FILE;
    // O_APPEND puts the line at the end of the file as it is when written, and the line is built
    // whole beforehand so that it goes out in one call.
    PlatFile f(plat_open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, PLAT_DENY_NONE, nullptr));
    if (f.is_open()) plat_write_full(f.fd, line.data(), line.size());
}

// A door that could not tell how its move ended (its hold of the ledger was lost, or its rename
// could not be told) leaves FWnnnnnn.UNK beside the ledger: the journal may no longer show that
// move, since the next door settles what it can from the node directory. Each note is shown; the
// sysop removes it once the caller's credits are checked. Returns how many there are.
int show_unknown_notes() {
    // Reads the current directory, so the caller must already have changed to the door directory.
    // A directory that cannot be opened counts as having no notes.
    DIR* d = opendir(".");
    if (!d) return 0;
    int count = 0;
    while (struct dirent* e = readdir(d)) {
        size_t len = strlen(e->d_name);
        // "FW", six characters and ".UNK" make 12, as in FW000012.UNK. The length is tested first
        // because it keeps d_name + 8 inside the name. The six characters in the middle are not
        // checked to be digits.
        if (len != 12 || strncmp(e->d_name, "FW", 2) != 0 || strcmp(e->d_name + 8, ".UNK") != 0)
            continue;
        // Only the first line of a note is shown, cut at 511 characters. A note that is empty or
        // cannot be read is still listed and counted, with no text, because its presence alone
        // means a caller's credits need checking.
        char text[512] = "";
        FILE* f = fopen(e->d_name, "r");
        if (f) {
            if (!fgets(text, sizeof text, f)) text[0] = 0;
            fclose(f);
        }
        // strcspn gives the index of the first CR or LF, or the string's length if there is
        // neither, so this write stays in bounds and also strips DOS line ends.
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
    // When the journal fails its check, only the reason is printed: the amounts, names and offset
    // read from it cannot be relied on.
    if (plan.state == JournalState::INVALID) {
        printf("A stopped move is pending in FENWOLD.JNL, but %s.\n", plan.why);
        return;
    }
    // The ledger record belongs to whoever receives a deposit, so the giver is known only by the
    // number in m.caller. In a withdrawal the record's owner is the one collecting, and the name
    // in the record serves.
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
    // The action was chosen by settle_plan; this only puts it into words and writes nothing.
    // NOTHING adds no line.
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
               "settled with fenwold-host settle.\n",
               plan.why);
        break;
    case Settle::NOTHING:
        break;
    }
}

// What ledger shows of the journal: nothing when no move is pending.
void show_journal(const Board& board) {
    std::string journal_path = board.door_dir() + JOURNAL_FILE;
    // Looked for before plat_own_open, which can create the file, as its created argument tells:
    // listing the ledger should not leave a new journal behind.
    if (!plat_find_file(journal_path.c_str(), nullptr)) return;
    char cwd[PLAT_PATH_MAX];
    // The order matters: without a known directory to go back to, the change is not made at all.
    // The change is needed because the node path in the journal is relative to the door directory.
    if (!getcwd(cwd, sizeof cwd) || chdir(board.door_dir().c_str()) != 0) return;
    int fd = open_shared(board.door_dir() + LEDGER_FILE, O_RDONLY, false);
    // If the ledger cannot be opened, the pending move is left out, but control still reaches the
    // chdir below. Inside the block the ledger is opened before the journal and, being declared
    // first, is released after it, so it is held for as long as the plan is read and shown.
    if (fd >= 0) {
        PlatFile ledger(fd);
        bool created = false;
        PlatFile journal(plat_own_open("", JOURNAL_FILE, &created));
        if (!journal.is_open()) {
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
    // The rest of the process may use paths relative to where it started, so the old directory is
    // restored whether or not anything was shown.
    if (chdir(cwd) != 0) fail("cannot return to %s", cwd);
}

// Finds the door directory, enters it, shows the notes, reads the plan and shows the move, and
// only then writes. Showing a move, finding none and settling one all return 0. The ledger stays
// open from reading the plan to settle_force, so the move written is the one just shown.
int cmd_settle(int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, {{"undo", false}, {"finish", false}}, &args)) return EXIT_USAGE;
    if (args.help) {
        fputs(HELP, stdout);
        return 0;
    }
    if (args.positional.size() != 1) {
        fail("settle takes one board directory (see --help)");
        return EXIT_USAGE;
    }
    bool undo = args.has("undo"), finish = args.has("finish");
    if (undo && finish) {
        fail("settle takes --undo or --finish, not both");
        return EXIT_USAGE;
    }
    // A stand-in's board, or a door directory as a real host's board has it.
    std::string door_dir = args.positional[0];
    struct stat st;
    // The board layout is tried first, and board_open then supplies the door directory. Otherwise
    // the argument itself must hold the ledger.
    if (stat((door_dir + "/host/board.txt").c_str(), &st) == 0) {
        Board board;
        if (!board_open(args.positional[0], &board)) return EXIT_FAILED;
        door_dir = board.door_dir();
    } else if (stat((door_dir + "/" + LEDGER_FILE).c_str(), &st) == 0) {
        // Later names are joined on without a separator, so "/srv/door" becomes "/srv/door/".
        if (door_dir.back() != '/') door_dir += '/';
    } else {
        fail("%s is neither a board made by fenwold-host create nor a door directory with %s",
             args.positional[0].c_str(), LEDGER_FILE);
        return EXIT_FAILED;
    }
    // The journal's node directory is a path as the door saw it from its working directory.
    if (chdir(door_dir.c_str()) != 0) {
        fail("cannot enter %s: %s", door_dir.c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    // Shown first, so that "Nothing is pending" is never said while a door's outcome is unknown.
    bool notes = show_unknown_notes() > 0;
    // Any answer but 1 counts as no journal. Returning here also comes before plat_own_open, which
    // could otherwise create one.
    if (plat_own_exists("", JOURNAL_FILE) != 1) {
        printf(notes ? "No move is pending in the journal: there is no journal yet.\n"
                     : "Nothing is pending: there is no journal yet.\n");
        return 0;
    }
    // Opened for writing even when the move is only shown, since the same handle goes to
    // settle_force.
    int fd = open_shared(door_dir + LEDGER_FILE, O_RDWR, true);
    if (fd < 0) return EXIT_FAILED;
    PlatFile ledger(fd);
    bool created = false;
    PlatFile journal(plat_own_open("", JOURNAL_FILE, &created));
    if (!journal.is_open()) {
        fail("cannot open %s%s: %s", door_dir.c_str(), JOURNAL_FILE, strerror(errno));
        return EXIT_FAILED;
    }
    SettlePlan plan = settle_plan(ledger.fd, journal.fd);
    if (plan.state == JournalState::EMPTY || plan.state == JournalState::TORN) {
        printf(notes ? "No move is pending in the journal.\n"
                     : "Nothing is pending: the journal holds no move.\n");
        return 0;
    }
    // Neither choice can be carried out from a journal that fails its check, because the old and
    // new record bytes would come from that same journal. The reason is shown and nothing is
    // written.
    if (plan.state == JournalState::INVALID && (undo || finish)) {
        show_pending_move(plan);
        fail("the journal fails its check; look at it by hand, and remove it once the ledger "
             "is right");
        return EXIT_FAILED;
    }
    show_pending_move(plan);
    const Move& m = plan.m;
    long credits = move_credits(m);
    BankRecord before{}, after;
    bank_record_decode(m.new_bytes, &after);
    if (m.old_length == BANK_RECORD_SIZE) bank_record_decode(m.old_bytes, &before);
    // Names the person whose credits the host keeps: for a deposit the giver, known only by
    // number, since the record is the recipient's; for a withdrawal the record's owner.
    std::string caller = m.kind == MOVE_DEPOSIT ? "user #" + std::to_string(m.caller)
                                                : shown_text(std::string(after.uname), false);
    // Without a choice nothing is written. The %+d shows the direction of the host's change, so 50
    // appears as +50 and -50 as -50; after an undo the sysop reverses that amount, after a finish
    // he applies it as shown.
    if (!undo && !finish) {
        printf("\nfenwold-host settle %s --undo\n"
               "  the ledger record goes back to %s. If the host applied the change (%+d) to\n"
               "  %s, give that back by hand.\n",
               args.positional[0].c_str(), record_text(m.old_bytes, m.old_length).c_str(),
               (int)m.change, caller.c_str());
        printf("fenwold-host settle %s --finish\n"
               "  the ledger record holds %s. If the host did not apply the change (%+d) to\n"
               "  %s, make it by hand.\n",
               args.positional[0].c_str(), record_text(m.new_bytes, BANK_RECORD_SIZE).c_str(),
               (int)m.change, caller.c_str());
        return 0;
    }
    const char* bad = nullptr;
    // Exactly one of undo and finish is set by now, so finish alone carries the choice: false
    // means undo. On failure bad names the file that could not be written.
    if (!settle_force(ledger.fd, journal.fd, m, finish, &bad)) {
        fail("cannot write %s%s: %s", door_dir.c_str(), bad, strerror(errno));
        return EXIT_FAILED;
    }
    char text[400];
    // One text serves both the log and the screen, so the two cannot differ. It is made after
    // settle_force has succeeded, so the log never claims a settlement that failed.
    snprintf(text, sizeof text,
             "the stopped %s of %ld %s on node %u (ledger offset %lld) %s by the sysop's word",
             move_name(m.kind), credits, credits == 1 ? "credit" : "credits", (unsigned)m.node,
             (long long)m.offset, finish ? "finished" : "undone");
    log_line(door_dir, text);
    printf("\nDone: %s.\n", text);
    return 0;
}
