// The bank ledger shared by every node, and the credit change left for the host.
//
// Each operation holds the ledger deny-all from open to close, so its search and its rewrite see
// one consistent file. While it is held nothing is shown to the caller: what an operation has to
// say (its debug lines included) is gathered and shown once the ledger is closed, so no paging
// pause or stalled line can keep another node out of the ledger.
//
// "\0011" in the debug lines is the attribute code 1 (red background): 0x01, then the digit.
//
// A credit move changes two files that the host and the other nodes read at any moment: a ledger
// record, and MODUSER.DAT in the node directory, which the host adds to the caller's credits
// after the door has ended, however it ended, and then removes. A move is made all-or-nothing
// with a recovery record, the journal FENWOLD.JNL beside the ledger (journal.cpp), read and
// written only under the ledger's hold (and held itself: see "A lost hold" below). The journal is
// empty when no move is pending. A move is known by a number picked at random: its change file
// FWnnnnnn.NEW and its marker FWnnnnnn.MRK in the node directory carry its low 24 bits, so that
// no file of an earlier move, and no file of another letter case, can be taken for one of this
// move's. The door's own files are made with O_EXCL and never opened through a link
// (own_files.cpp). The steps, with every signal that could end the door held back:
//
//   0. The ledger is taken; it must be a regular file with one name (a second hard link would
//      carry every write into a file elsewhere). The journal is opened and held (created when
//      missing; the working directory is flushed when the journal or the ledger was created, so
//      that their names are on the disk before either can be relied on). A pending journal is
//      settled (below) before anything else, and then this node's stray move files (below). A
//      MODUSER.DAT still in the node directory, in any letter case (a host that finds names
//      without regard to case would apply either), means the host has not applied an earlier
//      change: the move is refused and the file left as it is, since renaming over it would
//      lose that change.
//   1. The journal gets the whole move (the node directory, the ledger's identity, the record's
//      offset, its bytes before and after, the number for the host) and is flushed. Nothing has
//      changed yet, so a stop while it is written, which leaves a record whose checksum fails,
//      counts as no move.
//   2. The change file is created and written, flushed and closed; the marker is made as a second
//      name for it; the node directory is flushed. From here until the rename the change file
//      and the marker are one inode with two links. A stop here leaves a pending journal and at
//      most these two files: the next door undoes the move.
//   3. The ledger record is written (over the old one, or on the last record boundary, over a
//      partial tail only) and flushed. A stop here is undone as after step 2: from the journal
//      alone, since the rename has not been tried.
//   4. The commit mark is appended to the journal and flushed: from now on the rename may have
//      happened, and the node directory tells. The mark holds the move's number and the change
//      file's inode change time as step 2 left it. The mark reaches the disk before the rename,
//      so a journal without a whole mark (none, one cut short, or one kept as zeros by a file
//      system that keeps a file's new size but not its bytes) always means "not renamed".
//   5. The servers confirm the hold (on a local disk nothing is asked), then the change file is
//      renamed to MODUSER.DAT, never over an existing one, and the node directory is flushed.
//      The rename is the commit point: the host finds no MODUSER.DAT or the whole number, and
//      the change file's name is gone in the same step. MODUSER.DAT and the marker are now one
//      inode with two links, until the host removes MODUSER.DAT.
//   6. The journal is emptied and flushed. A stop before that is settled as a committed move.
//      After a failed flush here an old record may come back after a power cut; it names its own
//      files, so a later move's files never make it read as not renamed.
//   7. The marker is removed, unflushed: one that a power cut brings back is a leftover that no
//      journal names, which the next door of the node removes (below).
//
// Settling a pending journal (journal.cpp): the journal is read only where its fields pass their
// checks (a record boundary inside a ledger of at most 2 GiB, sizes, kind, credits that add up,
// a printable node path), where it names this very ledger (its inode number and birth time: a
// copied or restored board has another file), and where its node path is a node directory (it
// holds the host's drop file). A record that fails its checksum is a torn step 1 only when
// nothing follows it; beside a commit mark it is a damaged journal, left to the sysop.
//   Without a whole commit mark the rename was never tried: the record is put back from the
// journal alone, whatever the ledger now holds at the record or past the old size (no door
// writes it outside the hold, and a power cut may keep the move's bytes cut short or as zeros),
// and the move's files are removed.
//   With the mark, the node directory decides, and only from exact matches of the states the
// door leaves, read under the move's exact names without following anything:
//   - the change file and the marker, one regular inode with two links, its change time the one
//     the mark holds: not renamed (undone; a record that is neither the move's bytes nor what
//     they replaced was changed by another program since: left to the sysop);
//   - no change file, and MODUSER.DAT and the marker one regular inode with two links: renamed,
//     the host has it to do (finished: the record keeps its new bytes);
//   - anything else is left to the sysop, with words that say what was found: the marker alone
//     (the host applied MODUSER.DAT and removed it, or the change file was removed by hand: the
//     files are the same either way, and only the host's records tell); no marker (a directory
//     made again, restored, another machine's); a directory, symbolic link or FIFO under either
//     name; the change file without its marker, another inode than the marker, or another link
//     count; a pair whose change time is not the mark's (a second name made for the marker after
//     the host removed MODUSER.DAT looks like the pair, but the link changed the time).
// Each repair only writes what the ledger lacks: an append is undone by cutting the ledger back
// to the record boundary and then putting the old tail back, and the cut ledger is known as an
// undo half done, so a stop at any call of a repair (or of a repair of a repair) is taken up
// again by the next door and ends the same way. An undo first drops the commit mark (flushed),
// so that from then on it is undone from the ledger alone; then puts the record back; then
// removes the move's files (a directory under their names stays: it is nobody's move file) and
// flushes the node directory; and only then empties the journal, so that no move file of an
// undone move outlives its journal. A finish empties the journal and then removes the marker.
// Anything else (a record another program changed, a journal that fails a check, files that are
// not exactly the door's) is left exactly as it is: no credits move, every move is refused, the
// caller is told the bank waits for the sysop, the log says why, and user 1 is told to run
// `fenwold-host settle`, which shows the move, refuses a word the files disprove, and settles it
// on the sysop's word.
//
// Stray move files: with no move pending (the journal empty, torn, or just created), a door
// looks at its own node directory under the ledger's hold, the only time a move file can be made
// there. Every move empties its journal only once no change file of it can stay (an undo removes
// and flushes them first; a rename removes the name), so a settled move can leave only: the
// marker alone with one link (after step 7 was lost or not reached, once the host removed
// MODUSER.DAT), the marker sharing MODUSER.DAT's inode with two links (the host has not applied
// it yet), and a change file alone with one link holding "0" or less (a withdrawal of nothing
// whose write or rename a power cut lost). Those prove the move ended with no credit owed either
// way, and are removed. Any other regular file under a move's name (a change file with its marker,
// a change file holding credits) belongs to a stopped move whose journal was removed or emptied by
// hand: the record it wrote cannot be put back without the journal, so the bank stops until the
// sysop settles it (`settle --discard` removes the files; the host never got their change). A
// journal removed by hand is seen by every node: when a door finds no journal beside a ledger
// that was there, it looks at the board's other node directories too (those beside its own that
// hold a drop file) before it makes the journal again, and refuses, leaving it missing, while any
// holds such files. A journal emptied by hand looks like one the door emptied: only its own
// node's door finds the files then.
// Anything that is not a regular file under such a name is passed by: no move opens what it did not
// make.
//
// Failures on the way: a step that fails (EIO, ENOSPC, EDQUOT, EFBIG) is undone as the next door
// would undo it, and nothing moves. When the undo fails too, the journal and the move's files
// stay for the next door. A journal that cannot be opened or created refuses the move. When the
// rename reports a failure, the directory's listing decides: the change file still there is not
// renamed (undone); gone, with MODUSER.DAT there, is renamed; neither tells, and an "unknown"
// mark is appended to the journal: the caller is told the outcome is unknown and the sysop must
// settle it. A node directory that cannot be flushed after the rename leaves the move done, the
// journal pending: after a power cut either outcome is whole, and the next door checks it.
//
// A lost hold: on a network mount the servers drop a machine's locks when they lose it, and its
// client may reconnect and reopen the files without them. The journal is held deny-all too, so
// that both descriptors are refused then (the volume's strict-locks). Any failure through either
// counts as the hold lost (the platform marks the descriptor; nothing more goes through it): the
// door stops where it is, as a killed door would, undoing nothing and removing nothing, since
// another door may own the ledger and be settling this very move; the next door settles it from
// the journal as after a stop at that step. The caller is told nothing moved (before the rename)
// or that the outcome cannot be told (at it); the log says the hold was lost. Step 5 is made only
// after the servers confirm the hold (run_move says what window remains and why it is safe); a
// door that cannot tell its rename's outcome leaves FWnnnnnn.UNK beside the ledger, which
// fenwold-host settle shows.
//
// A withdrawal of a record that holds nothing changes hands nothing: the record stays as it is,
// and the host gets a 0 in a change file that is flushed before its rename (never over an
// existing MODUSER.DAT). No journal, no marker, no directory flush: a power cut leaves no
// MODUSER.DAT or a whole 0, both harmless, and at most a leftover change file holding 0, which
// the next door of the node removes.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "app.h"
#include "journal.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// --- output while the ledger is held ----------------------------------------------------------

// The caller's output waits for the ledger's close; so do the sysop's log lines, which the kit
// holds from begin_output_hold to end_hold (the log is a shared file too).
std::string held_output;

void hold_format(const char* format, ...) DKIT_PRINTF(1, 2);
void hold_format(const char* format, ...) {
    char buf[OUTPUT_BUFFER_SIZE];
    va_list ap;
    va_start(ap, format);
    if (vsnprintf(buf, sizeof buf, format, ap) > 0) held_output += buf;
    va_end(ap);
}

void begin_output_hold() {
    sysop_log_hold();
}

// Shows what was gathered while the ledger was held; called once it is closed.
void release_output() {
    std::string text;
    text.swap(held_output);
    if (!text.empty()) put_text(text.c_str());
}

// --- the ledger search ------------------------------------------------------------------------

// The ledger is read in blocks of whole records; a large ledger costs a few reads, not one per
// record.
constexpr size_t BLOCK_RECORDS = 2048;
uint8_t block[BLOCK_RECORDS * BANK_RECORD_SIZE];

struct LedgerSearch {
    bool failed = false;    // the ledger could not be read to its end
    bool too_large = false; // past the 2 GiB a record offset can have
    bool found = false;
    int64_t offset = 0; // of the matching record, or where a new one goes
    int32_t size = 0;   // of the ledger when it was searched
    BankRecord rec{};
    uint8_t old_bytes[BANK_RECORD_SIZE]{}; // what lies at offset now
    size_t old_length = 0;                 // how many of them the file holds
};

enum class Search { WITHDRAW, DEPOSIT };

// Takes the first whole record that belongs to unum. A partial record at the end (another
// program cut the file short or wrote past a record) is never a record: it is neither matched nor
// rewritten, and a new record goes on the last record boundary, over that tail only.
LedgerSearch search_ledger(int fd, const FileIdentity& id, int16_t unum, Search kind) {
    LedgerSearch s;
    // A ledger past 2 GiB (damaged, or sparse) is never searched or written inside: its records
    // could not all be seen, and a new one would land among them.
    if (id.size >= INT32_MAX) {
        s.failed = s.too_large = true;
        return s;
    }
    int32_t size = (int32_t)id.size;
    s.size = size;
    int64_t whole = (int64_t)size / BANK_RECORD_SIZE * BANK_RECORD_SIZE;
    int64_t pos = 0;
    while (pos < whole) {
        size_t want = (size_t)(whole - pos) < sizeof block ? (size_t)(whole - pos) : sizeof block;
        if (read_at(fd, pos, block, want) != want) {
            s.failed = true;
            return s;
        }
        for (size_t at = 0; at < want; at += BANK_RECORD_SIZE) {
            const uint8_t* bytes = block + at;
            int16_t rec_unum = (int16_t)(uint16_t)(bytes[0] | bytes[1] << 8);
            if (!debug_mode && rec_unum != unum) continue;
            BankRecord rec;
            bank_record_decode(bytes, &rec);
            if (debug_mode) {
                if (kind == Search::WITHDRAW)
                    hold_format("\0011\1KUser Num: %d. User Name: %s. Credits: %ld.\n\1N", rec.unum,
                                rec.uname, (long)rec.credits);
                else
                    hold_format("\0011\1KUser Num: %d. User Name: %s. Credits: %ld.\1N\n", rec.unum,
                                rec.uname, (long)rec.credits);
            }
            if (rec.unum != unum) continue;
            s.found = true;
            s.offset = pos + (int64_t)at;
            s.rec = rec;
            memcpy(s.old_bytes, bytes, BANK_RECORD_SIZE);
            s.old_length = BANK_RECORD_SIZE;
            return s;
        }
        pos += (int64_t)want;
    }
    s.offset = whole;
    s.old_length = (size_t)(size - whole);
    if (s.old_length > 0 && read_at(fd, whole, s.old_bytes, s.old_length) != s.old_length)
        s.failed = true;
    return s;
}

// --- the moves ----------------------------------------------------------------------------------

// Why an operation changed nothing.
enum class Refusal {
    NONE,
    FAILED,      // a file could not be read or written
    PENDING,     // a stopped move waits for the sysop
    UNCOLLECTED, // the host has not applied an earlier MODUSER.DAT
    UNKNOWN,     // this move's outcome cannot be told
};

// What went wrong, for the caller (shown), the log (why) and user 1's notice (file).
struct Failure {
    Refusal refusal = Refusal::NONE;
    char shown[200] = "";
    char file[64] = "";
    char why[400] = "";
    const char* reason = nullptr; // why the file could not be used, when the system told
};

bool failed(Failure* f, Refusal r, const char* file, const char* format, ...) DKIT_PRINTF(4, 5);
bool failed(Failure* f, Refusal r, const char* file, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(f->shown, sizeof f->shown, format, ap);
    va_end(ap);
    snprintf(f->file, sizeof f->file, "%s", file);
    f->refusal = r;
    return false;
}

bool io_failed(Failure* f, const char* verb, const char* dir, const char* name) {
    char path[80];
    shown_path(dir, name, path, sizeof path);
    return failed(f, Refusal::FAILED, path, "Error %s %s\r\n", verb, path);
}

// The ledger, and the journal beside it, held for one operation.
struct LedgerHold {
    File ledger;
    File journal;
    FileIdentity id;             // of the ledger
    bool ledger_created = false; // by this operation
    bool journal_torn = false;   // holds a torn record: cut before it is written again
    // The hold may be gone (a network mount's servers dropped this machine's locks): nothing
    // more is done through either descriptor.
    bool lost() const { return file_lost(ledger.fd) || file_lost(journal.fd); }
    void close() {
        // One hold: when either is lost, nothing more goes through the other, its close included.
        if (lost()) {
            lose_file(ledger.fd);
            lose_file(journal.fd);
        }
        // A journal whose release failed may have lost its lock with the ledger's.
        if (!journal.close()) lose_file(ledger.fd);
        ledger.close();
    }
};

const char* credits_word(long n) {
    return n == 1 || n == -1 ? "credit" : "credits";
}

// With no move pending: the move files of this node that no journal explains stop the bank; those
// a settled move left are removed.
bool strays_settled(Failure* f) {
    char why[200] = "";
    int r = stray_files(door.node_path, true, why, sizeof why);
    if (r == 0) return true;
    if (r < 0)
        return failed(f, Refusal::FAILED, door.node_path, "Couldn't read %s.\r\n", door.node_path);
    snprintf(f->why, sizeof f->why, "%s", why);
    return failed(f, Refusal::PENDING, door.node_path,
                  "The bank waits for the sysop to settle an interrupted move.\r\n");
}

// Takes the journal with the ledger already held, and settles what it holds.
bool begin_hold(LedgerHold& h, Failure* f) {
    bool created = false;
    int64_t journal_size = -1;
    h.journal = File(own_open("", JOURNAL_FILE, &created, &journal_size));
    if (!h.journal.is_open()) {
        int e = errno;
        f->reason = e == EACCES || e == EPERM                  ? "permission denied"
                    : e == EMLINK || e == EINVAL || e == ELOOP ? "not a regular file with one name"
                                                               : strerror(e);
        if (e == EACCES || e == EPERM)
            snprintf(f->why, sizeof f->why,
                     "%s: permission denied; every node's door must read and write the board's "
                     "shared files: run every node's door as one user, or as users of one group "
                     "with a umask of 002",
                     JOURNAL_FILE);
        else
            snprintf(f->why, sizeof f->why, "%s: %s", JOURNAL_FILE, f->reason);
        if (e == EACCES || e == EPERM)
            return failed(f, Refusal::FAILED, JOURNAL_FILE,
                          "Couldn't open %s: permission denied.\r\n", JOURNAL_FILE);
        return failed(f, Refusal::FAILED, JOURNAL_FILE, "Couldn't open %s.\r\n", JOURNAL_FILE);
    }
    // Held too, so that a door whose hold of the ledger is lost can no more write the journal than
    // the ledger: the servers of a network mount refuse every descriptor that held a lock when
    // its machine lost them (the volume's strict-locks), and a refused call marks it lost.
    if (!hold_file(h.journal.fd)) {
        int e = errno;
        f->reason = e == EWOULDBLOCK ? "held by another program" : strerror(e);
        if (h.lost())
            snprintf(f->why, sizeof f->why,
                     "%s could not be locked (%s): the hold of %s may be lost; nothing was written",
                     JOURNAL_FILE, f->reason, BANK_FILE);
        else
            snprintf(f->why, sizeof f->why, "%s: held by another program while %s was held",
                     JOURNAL_FILE, BANK_FILE);
        return failed(f, Refusal::FAILED, JOURNAL_FILE, "Couldn't open %s.\r\n", JOURNAL_FILE);
    }
    // No journal beside a ledger that was there: the board predates it, or it was removed, maybe
    // by hand while a stopped move's files stayed in some node directory. That move's record
    // cannot be put back without it and a withdrawal on any node could pay it out, so the board's
    // node directories are looked at first, and while any holds move files no journal explains
    // the whole bank stops: the new journal is removed again (and that flushed, so that a power
    // cut cannot bring it back), and every node's door finds the same.
    if (created && !h.ledger_created) {
        char why[200] = "";
        if (board_stray_files(door.node_path, why, sizeof why) > 0) {
            snprintf(f->why, sizeof f->why, "%s", why);
            h.journal.close(); // the ledger stays held until it is gone
            if (!own_remove("", JOURNAL_FILE) || !sync_dir(""))
                snprintf(f->why, sizeof f->why, "%s; %s was made and could not be removed again",
                         why, JOURNAL_FILE);
            return failed(f, Refusal::PENDING, door.node_path,
                          "The bank waits for the sysop to settle an interrupted move.\r\n");
        }
    }
    // Their names must be on the disk before the journal can hold a move of the ledger.
    if ((created || h.ledger_created) && !sync_dir(""))
        return failed(f, Refusal::FAILED, JOURNAL_FILE, "Couldn't write %s.\r\n", JOURNAL_FILE);
    // As the open found it: the ledger has been held since, and nothing has changed it.
    if (!opened_identity(h.ledger.fd, &h.id) && !file_identity(h.ledger.fd, &h.id))
        return failed(f, Refusal::FAILED, BANK_FILE, "Couldn't read %s.\r\n", BANK_FILE);
    // A second name would carry every write of the ledger into a file elsewhere.
    if (h.id.links > 1) {
        f->reason = "it has more than one name (a hard link)";
        snprintf(f->why, sizeof f->why,
                 "%s has %u names (a hard link): the door never writes it through one; make it a "
                 "file of its own",
                 BANK_FILE, (unsigned)h.id.links);
        return failed(f, Refusal::FAILED, BANK_FILE,
                      "%s has more than one name (a hard link); it is not written.\r\n", BANK_FILE);
    }
    if (created) return strays_settled(f);
    SettlePlan plan = settle_plan(h.ledger.fd, h.journal.fd, journal_size);
    h.journal_torn = plan.state == JournalState::TORN;
    const Move& m = plan.m;
    long credits = move_credits(m);
    switch (plan.action) {
    case Settle::NOTHING:
        return strays_settled(f);
    case Settle::PENDING:
        if (plan.state == JournalState::INVALID || plan.state == JournalState::EMPTY)
            snprintf(f->why, sizeof f->why, "%s", plan.why);
        else
            snprintf(f->why, sizeof f->why, "a stopped %s of %ld %s on node %u is pending: %s",
                     move_name(m.kind), credits, credits_word(credits), (unsigned)m.node, plan.why);
        return failed(f, Refusal::PENDING, JOURNAL_FILE,
                      "The bank waits for the sysop to settle an interrupted move.\r\n");
    case Settle::UNDO:
    case Settle::FINISH:
        break;
    }
    const char* bad = nullptr;
    if (!settle_apply(h.ledger.fd, h.journal.fd, plan, &bad))
        return failed(f, Refusal::FAILED, bad, "Couldn't write %s.\r\n", bad);
    sysop_log("interrupted %s of %ld %s on node %u (ledger offset %lld): %s", move_name(m.kind),
              credits, credits_word(credits), (unsigned)m.node, (long long)m.offset,
              plan.action == Settle::UNDO ? "undone" : "finished");
    // A repair may have changed the ledger's size.
    if (!file_identity(h.ledger.fd, &h.id))
        return failed(f, Refusal::FAILED, BANK_FILE, "Couldn't read %s.\r\n", BANK_FILE);
    return strays_settled(f);
}

// How long after the servers confirmed the hold a rename may return and still count as made
// under it (see run_move).
constexpr int PROOF_FRESH_MS = 5000;

enum class MoveEnd {
    MOVED,     // both files changed
    NOT_MOVED, // neither changed
    PENDING,   // the ledger may hold the change and the host pays nothing: the next door undoes it
    UNKNOWN,   // whether the host finds MODUSER.DAT cannot be told: the sysop settles it
};

// Abandons a move before its commit, as the next door would: the record back, the journal
// emptied, and only then the move's files removed. A door whose hold is lost does none of it:
// another door may own the ledger and the journal by now, and may be settling this very move
// from its files. It stops as if it had been killed at the failure, which the protocol above
// survives: the journal on the servers holds what was written before, the next door undoes it.
MoveEnd abandon(LedgerHold& h, const Move& m, bool ledger_touched, Failure* f,
                bool marked = false) {
    if (h.lost()) {
        snprintf(f->why, sizeof f->why,
                 "a call on %s failed, so the hold of %s may be lost: nothing more was written, "
                 "and the next door to take the ledger undoes the move",
                 file_lost(h.journal.fd) ? JOURNAL_FILE : BANK_FILE, BANK_FILE);
        return MoveEnd::PENDING;
    }
    const char* bad = nullptr;
    bool restored = false;
    if (undo_move(h.ledger.fd, h.journal.fd, m, ledger_touched, marked, &bad, &restored))
        return MoveEnd::NOT_MOVED;
    // The record could not be put back: the next door undoes the move. Otherwise the ledger is
    // as before and the journal, pending, is undone again by the next door: nothing moved.
    return restored ? MoveEnd::NOT_MOVED : MoveEnd::PENDING;
}

// Writes the number for the host under the move's change file name, flushed. On failure no
// change file is left.
bool write_change_file(const Move& m, Failure* f) {
    char name[16];
    move_change_name(m, name, sizeof name);
    File file(own_create(m.node_path, name));
    if (!file.is_open()) return io_failed(f, "opening", m.node_path, name);
    char text[16];
    int n = snprintf(text, sizeof text, "%ld", (long)m.change);
    bool ok = n > 0 && write_text(file.fd, text, (size_t)n) && sync_file(file.fd);
    if (!file.close()) ok = false;
    if (ok) return true;
    own_remove(m.node_path, name);
    return io_failed(f, "writing", m.node_path, name);
}

// A door that cannot tell its move's outcome leaves a note beside the ledger, FWnnnnnn.UNK, for
// fenwold-host settle to show: the journal may not say so (this door could not write it, or
// another door has settled it since). Made afresh by name, through no held descriptor.
void leave_unknown_note(const Move& m, const char* why) {
    char name[16];
    move_file_name(m, "UNK", name, sizeof name);
    File note(own_create("", name));
    if (!note.is_open()) return;
    long credits = move_credits(m);
    char text[400];
    int n = snprintf(text, sizeof text, "%s of %ld %s by user #%d on node %u (%s): %s\n",
                     move_name(m.kind), credits, credits_word(credits), m.caller, (unsigned)m.node,
                     m.node_path, why);
    if (n > 0) write_text(note.fd, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    sync_file(note.fd);
}

// The rename is reported failed: the node directory's listing tells what happened.
MoveEnd rename_failed(LedgerHold& h, const Move& m, Failure* f) {
    char name[16];
    move_change_name(m, name, sizeof name);
    int change_left = own_lookup(m.node_path, name, nullptr);
    int host_has = own_lookup(m.node_path, CHANGE_FILE, nullptr);
    io_failed(f, "writing", m.node_path, CHANGE_FILE);
    if (change_left == 1) return abandon(h, m, true, f, true);
    if (change_left == 0 && host_has == 1) return MoveEnd::MOVED;
    // Neither tells: the sysop must look. The mark makes every door refuse until then; a door
    // whose hold is lost cannot write it, and its journal (with the commit mark) is settled by
    // the next door from the node directory as after a stop at the rename.
    uint8_t unknown[JOURNAL_MARK_SIZE];
    journal_encode_unknown(m, unknown);
    bool marked = write_at(h.journal.fd, JOURNAL_RECORD_SIZE + JOURNAL_MARK_SIZE, unknown,
                           sizeof unknown) == sizeof unknown &&
                  sync_data(h.journal.fd);
    snprintf(f->why, sizeof f->why,
             "%s%s: the rename was reported failed and the node directory "
             "does not tell whether it happened%s",
             m.node_path, CHANGE_FILE,
             marked ? ""
                    : "; the journal could not be marked, so the next door settles it from "
                      "the node directory");
    leave_unknown_note(m, f->why);
    f->refusal = Refusal::UNKNOWN;
    return MoveEnd::UNKNOWN;
}

// A withdrawal of a record that holds nothing: a 0 for the host, flushed before its rename.
MoveEnd run_empty_move(const Move& m, Failure* f) {
    if (!write_change_file(m, f)) return MoveEnd::NOT_MOVED;
    char name[16];
    move_change_name(m, name, sizeof name);
    if (own_rename(m.node_path, name, CHANGE_FILE) == RENAME_DONE) return MoveEnd::MOVED;
    own_remove(m.node_path, name);
    io_failed(f, "writing", m.node_path, CHANGE_FILE);
    return MoveEnd::NOT_MOVED;
}

// Steps 1 to 7 of the protocol above.
MoveEnd run_move(LedgerHold& h, const Move& m, Failure* f) {
    // In any letter case: a host that finds names without regard to it would apply either.
    char found[16] = "";
    int uncollected = host_file_present(m.node_path, found, sizeof found);
    if (uncollected != 0) {
        char path[80];
        shown_path(m.node_path, uncollected > 0 ? found : CHANGE_FILE, path, sizeof path);
        if (uncollected < 0) {
            failed(f, Refusal::FAILED, path, "Couldn't read %s.\r\n", path);
        } else {
            failed(f, Refusal::UNCOLLECTED, path,
                   "The host has not yet applied the last change in %s.\r\n", path);
            snprintf(f->why, sizeof f->why,
                     "%s from an earlier call is still there (the host has not applied it)", path);
        }
        return MoveEnd::NOT_MOVED;
    }
    if (m.change == 0 && m.old_length == BANK_RECORD_SIZE &&
        memcmp(m.old_bytes, m.new_bytes, BANK_RECORD_SIZE) == 0)
        return run_empty_move(m, f);

    uint8_t record[JOURNAL_RECORD_SIZE];
    journal_encode(m, record);
    if ((h.journal_torn && !truncate_file(h.journal.fd, 0)) ||
        write_at(h.journal.fd, 0, record, sizeof record) != sizeof record ||
        !sync_file(h.journal.fd)) {
        failed(f, Refusal::FAILED, JOURNAL_FILE, "Couldn't write %s.\r\n", JOURNAL_FILE);
        return abandon(h, m, false, f);
    }
    char change[16], marker[16];
    move_change_name(m, change, sizeof change);
    move_marker_name(m, marker, sizeof marker);
    if (!write_change_file(m, f)) return abandon(h, m, false, f);
    // Opened once for both of its flushes.
    File node_dir(open_dir(m.node_path));
    if (!node_dir.is_open() || !own_link(m.node_path, change, marker) || !sync_file(node_dir.fd)) {
        io_failed(f, "writing", m.node_path, change);
        return abandon(h, m, false, f);
    }
    if (!ledger_put(h.ledger.fd, m.offset, m.new_bytes, sizeof m.new_bytes)) {
        failed(f, Refusal::FAILED, BANK_FILE, "Couldn't write %s.  Aborting.\r\n", BANK_FILE);
        return abandon(h, m, true, f);
    }
    // The change file's change time goes into the mark: a link made to it later shows.
    Move marked = m;
    OwnStat made;
    if (own_stat(m.node_path, change, &made) == 1) marked.change_ctime = made.ctime;
    uint8_t mark[JOURNAL_MARK_SIZE];
    journal_encode_mark(marked, mark);
    if (write_at(h.journal.fd, JOURNAL_RECORD_SIZE, mark, sizeof mark) != sizeof mark ||
        !sync_data(h.journal.fd)) {
        failed(f, Refusal::FAILED, JOURNAL_FILE, "Couldn't write %s.\r\n", JOURNAL_FILE);
        return abandon(h, m, true, f, true);
    }
    // The rename goes by name, not through a held descriptor: nothing would refuse it for a door
    // whose hold is gone. So the servers are asked first whether the ledger is still held
    // (prove_hold); a door whose hold is lost stops here, and the next door undoes the move. What
    // remains is the time between that answer and the rename's arrival. The servers drop a
    // machine's locks only once its connection has been silent for their keepalive time, and a
    // request sent on a connection they dropped never arrives; only a request sent after the
    // client reconnected could come after another door's undo. So the rename is safe when it
    // returns within PROOF_FRESH_MS of the answer, far below that time (the README's volume
    // options), or when the servers confirm the hold again after it; otherwise it is reported
    // unknown, with a note for the sysop.
    if (!prove_hold(h.ledger.fd)) {
        failed(f, Refusal::FAILED, BANK_FILE, "Couldn't write %s.  Aborting.\r\n", BANK_FILE);
        return abandon(h, m, true, f, true);
    }
    switch (own_rename(m.node_path, change, CHANGE_FILE)) {
    case RENAME_DONE:
        // A rename that took long (it waited out a cut, say) is asked about once more: a hold
        // the servers still confirm was never dropped, since a drop refuses the descriptor
        // for good.
        if (!proved_within(h.ledger.fd, PROOF_FRESH_MS) && !prove_hold(h.ledger.fd)) {
            snprintf(f->why, sizeof f->why,
                     "%s%s was renamed more than %d s after the servers last confirmed the "
                     "hold of %s: another door may have undone the move before it",
                     m.node_path, CHANGE_FILE, PROOF_FRESH_MS / 1000, BANK_FILE);
            leave_unknown_note(m, f->why);
            f->refusal = Refusal::UNKNOWN;
            return MoveEnd::UNKNOWN;
        }
        break;
    case RENAME_EXISTS: {
        char path[80];
        failed(f, Refusal::UNCOLLECTED, CHANGE_FILE,
               "The host has not yet applied the last change in %s.\r\n",
               shown_path(m.node_path, CHANGE_FILE, path, sizeof path));
        return abandon(h, m, true, f, true);
    }
    case RENAME_FAILED: {
        MoveEnd e = rename_failed(h, m, f);
        if (e != MoveEnd::MOVED) return e;
        f->refusal = Refusal::NONE;
        break;
    }
    }
    if (!sync_file(node_dir.fd)) {
        // Committed, but the rename may not survive a power cut: the journal stays, so that the
        // next door checks the move again. Both outcomes of a power cut are then whole.
        char dir[80];
        sysop_log("%s done, but %s could not be flushed; the next door checks it",
                  move_name(m.kind), shown_path(m.node_path, "", dir, sizeof dir));
        return MoveEnd::MOVED;
    }
    if (!journal_clear(h.journal.fd)) {
        sysop_log("%s done, but %s could not be emptied; the next door does it", move_name(m.kind),
                  JOURNAL_FILE);
        return MoveEnd::MOVED;
    }
    own_remove(m.node_path, marker);
    return MoveEnd::MOVED;
}

Move move_for(const LedgerHold& h, uint8_t kind, const LedgerSearch& s, const BankRecord& rec,
              int32_t change) {
    Move m;
    m.number = random32();
    m.kind = kind;
    m.node = door.node_number;
    m.caller = door.current_user;
    snprintf(m.node_path, sizeof m.node_path, "%s", door.node_path);
    m.offset = s.offset;
    m.old_size = s.size;
    m.old_length = (uint8_t)s.old_length;
    memcpy(m.old_bytes, s.old_bytes, s.old_length);
    bank_record_encode(rec, m.new_bytes);
    m.change = change;
    m.ledger_ino = h.id.ino;
    m.ledger_birth = h.id.birth;
    return m;
}

// The failure end of a ledger operation: user 1 is told, the caller sees the pause; false, for
// the operation to return, after which the door ends with exit code 0. The ledger is already
// closed, so no other node waits on it through the pause.
bool ledger_failed(const char* notice) {
    send_user_message(ERROR_NOTICE_USER, notice);
    pause_prompt();
    return false;
}

// The ledger could not be opened (or created): user 1 is told why, unless it simply is not
// there yet, which the design's words say on their own.
bool ledger_not_opened(const char* verb, char* notice, size_t size) {
    if (nopen_failure() == NOPEN_MISSING || nopen_failure() == NOPEN_OPENED)
        snprintf(notice, size, "Couldn't %s %s while %s was on!\n", verb, BANK_FILE,
                 door.user_name);
    else
        snprintf(notice, size, "Couldn't %s %s while %s was on: %s!\n", verb, BANK_FILE,
                 door.user_name, nopen_failure_text());
    return ledger_failed(notice);
}

// Negation that wraps at 32 bits, as the host's credit arithmetic does, without overflow.
int32_t negate32(int32_t v) {
    return (int32_t)(0u - (uint32_t)v);
}

// How a move that did not happen ends in the log, and the notice that tells user 1.
void describe_refusal(const Failure& f, MoveEnd end, char* log, size_t log_size, char* notice,
                      size_t notice_size) {
    switch (f.refusal) {
    case Refusal::PENDING:
        snprintf(log, log_size, "refused: %s; settle it with fenwold-host settle", f.why);
        snprintf(notice, notice_size,
                 "A stopped credit move waits for fenwold-host settle (%s was on)!\n",
                 door.user_name);
        return;
    case Refusal::UNCOLLECTED:
        snprintf(log, log_size, "refused: %s", f.why[0] ? f.why : f.file);
        snprintf(notice, notice_size,
                 "The host did not apply MODUSER.DAT on node %u (%s was on)!\n",
                 (unsigned)door.node_number, door.user_name);
        return;
    case Refusal::UNKNOWN:
        snprintf(log, log_size, "outcome unknown (%s); fenwold-host settle shows it",
                 f.why[0] ? f.why : f.file);
        snprintf(notice, notice_size,
                 "A credit move's outcome is unknown: run fenwold-host settle (%s was on)!\n",
                 door.user_name);
        return;
    case Refusal::NONE:
    case Refusal::FAILED:
        break;
    }
    snprintf(log, log_size, "%s (%s)",
             end == MoveEnd::PENDING ? "failed, left for the next door to undo"
                                     : "failed, nothing moved",
             f.why[0] ? f.why : f.file);
    if (f.reason)
        snprintf(notice, notice_size, "Couldn't open %s while %s was on: %s!\n", f.file,
                 door.user_name, f.reason);
    else
        snprintf(notice, notice_size, "Couldn't write %s while %s was on!\n", f.file,
                 door.user_name);
}

// Ends the hold: the files closed, what was logged written, signals taken again, what was
// gathered shown. The log goes first: a signal held back through the move may end the door the
// moment it is taken, and the move's line must be in the log by then.
void end_hold(LedgerHold& h) {
    h.close();
    sysop_log_release();
    // Signals are taken from here on: what follows is no part of the move, and it may show
    // messages, which must never wait for the caller with signals held.
    release_ending_signals();
    release_output();
}

void show_outcome_unknown(const Failure& f) {
    if (f.refusal == Refusal::UNKNOWN)
        put_format("Whether the credits moved cannot be told; the sysop has been told.\r\n");
}

} // namespace

bool bank_withdraw() {
    char notice[200], log[480];
    // The directory's number for the caller's name, not the drop file's number. Looked up before
    // the ledger is taken, so that the ledger is never held with the user directory or while a
    // message waits for the caller.
    int16_t target_user = usernumber(door.user_name);
    if (target_user == 0) {
        put_format("\n\r\1GSorry, you don't exist in the user log!\1N\r\n");
        pause_prompt();
        return false;
    }
    LedgerHold h;
    h.ledger = File(nopen(BANK_FILE, OPEN_READ_WRITE));
    if (!h.ledger.is_open()) {
        put_format("Couldn't open %s.\r\n", BANK_FILE);
        return ledger_not_opened("open", notice, sizeof notice);
    }
    hold_ending_signals();
    begin_output_hold();
    Failure f;
    MoveEnd end = MoveEnd::NOT_MOVED;
    bool settled = begin_hold(h, &f);
    if (debug_mode)
        hold_format("\0011\1KEntering WITHDRAW function to read FENWOLD.DAT file.\1N\n");
    LedgerSearch s;
    if (settled) s = search_ledger(h.ledger.fd, h.id, target_user, Search::WITHDRAW);
    if (settled && s.failed) {
        end_hold(h);
        if (s.too_large)
            put_format("%s is larger than the bank can hold.\r\n", BANK_FILE);
        else
            put_format("Couldn't read %s.\r\n", BANK_FILE);
        snprintf(notice, sizeof notice, "Couldn't read %s while %s was on!\n", BANK_FILE,
                 door.user_name);
        return ledger_failed(notice);
    }
    BankRecord& bank = s.rec;
    bool pay = settled && s.found;
    if (pay && debug_mode)
        hold_format("\0011\1KWe found bank.uname = %s.   user_name = %s.\1N\n", bank.uname,
                    door.user_name);
    // The number now belongs to somebody else: what is parked there is not the caller's.
    if (pay && !same_user_name(bank.uname, door.user_name)) pay = false;

    int32_t payout = bank.credits;
    if (pay) {
        if (debug_mode)
            hold_format("\n\0011\1KCredits written to MODUSER.DAT: %ld.\1N\n", (long)payout);
        BankRecord emptied = bank;
        emptied.credits = 0;
        end = run_move(h, move_for(h, MOVE_WITHDRAWAL, s, emptied, payout), &f);
        bank.credits = 0;
    }
    // Logged while the hold lasts, so the line is written before any held signal is taken.
    bool refused = !settled || (pay && end != MoveEnd::MOVED);
    if (refused) {
        describe_refusal(f, end, log, sizeof log, notice, sizeof notice);
        if (pay)
            sysop_log("withdrawal by %s (#%d): %ld %s: %s", door.user_name, target_user,
                      (long)payout, credits_word(payout), log);
        else
            sysop_log("withdrawal by %s (#%d): %s", door.user_name, target_user, log);
    } else if (pay) {
        sysop_log("withdrawal by %s (#%d): %ld %s: done", door.user_name, target_user, (long)payout,
                  credits_word(payout));
    }
    end_hold(h);
    if (refused) {
        // Nothing reaches the caller, so nothing leaves the bank.
        put_text(f.shown);
        // An outcome that cannot be told is never called a failure.
        if (f.refusal == Refusal::UNKNOWN)
            show_outcome_unknown(f);
        else
            put_format("\n\1R\1HYour credits stay in the bank; try again later.\1N\n\n");
        send_user_message(ERROR_NOTICE_USER, notice);
        return true;
    }
    if (!pay) return true;
    put_format("\n\1R\1HYou withdrew \1Y\1H%ld\1R\1H credits!!!\1N\n\n", (long)payout);
    if (debug_mode)
        put_format("\0011\1KTo: (%d) %s.\nCredits: %ld.\0011\1K\n", bank.unum, bank.uname,
                   (long)bank.credits);
    return true;
}

bool bank_deposit(int16_t target_user, const char* recipient_name, int32_t transfer_amount) {
    char notice[200], log[480], what[160];
    snprintf(what, sizeof what, "deposit from %s (#%d) to %s (#%d): %ld %s", door.user_name,
             door.current_user, recipient_name, target_user, (long)transfer_amount,
             credits_word(transfer_amount));
    LedgerHold h;
    h.ledger = File(nopen(BANK_FILE, OPEN_READ_WRITE));
    if (!h.ledger.is_open() && nopen_failure() != NOPEN_MISSING) {
        // Held by another node, not ours to open, or no plain file: never "Creating".
        if (nopen_failure() == NOPEN_HELD)
            put_format("%s is held by another node; nothing was transferred, try again "
                       "later.\r\n",
                       BANK_FILE);
        else
            put_format("Couldn't open %s.  Aborting.\r\n", BANK_FILE);
        return ledger_not_opened("open", notice, sizeof notice);
    }
    if (!h.ledger.is_open()) {
        put_format("Creating %s\r\n", BANK_FILE);
        // O_CREAT without O_TRUNC: a ledger that another node just made is opened, not emptied.
        h.ledger = File(nopen(BANK_FILE, OPEN_READ_WRITE | OPEN_CREATE));
        if (!h.ledger.is_open()) {
            put_format("Can't create %s.  Aborting.\r\n", BANK_FILE);
            return ledger_not_opened("create", notice, sizeof notice);
        }
        h.ledger_created = true;
    }
    hold_ending_signals();
    begin_output_hold();
    Failure f;
    if (!begin_hold(h, &f)) {
        end_hold(h);
        put_text(f.shown);
        put_format("Nothing was transferred.\r\n");
        describe_refusal(f, MoveEnd::NOT_MOVED, log, sizeof log, notice, sizeof notice);
        sysop_log("%s: %s", what, log);
        return ledger_failed(notice);
    }
    if (debug_mode)
        hold_format("\1N\0011\1KEntering DEPOSIT function while loop to read FENWOLD.DAT.\1N\n");

    LedgerSearch s = search_ledger(h.ledger.fd, h.id, target_user, Search::DEPOSIT);
    if (s.failed) {
        end_hold(h);
        if (s.too_large)
            put_format("%s is larger than the bank can hold.  Aborting.\r\n", BANK_FILE);
        else
            put_format("Couldn't read %s.  Aborting.\r\n", BANK_FILE);
        snprintf(notice, sizeof notice, "Couldn't read %s while %s was on!\n", BANK_FILE,
                 door.user_name);
        return ledger_failed(notice);
    }
    if (debug_mode) hold_format("\n\0011\1KWe found %s.\1N\n", recipient_name);

    BankRecord bank = s.rec;
    BankRecord dropped{}; // what the old owner of a reassigned number had parked
    if (s.found) {
        // The number was given to somebody else since: the old owner's credits go with it.
        if (!same_user_name(bank.uname, recipient_name)) {
            dropped = bank;
            bank.credits = 0;
        }
    } else {
        if (debug_mode) hold_format("\n\0011\1KNew entry: %s.\1N\n", recipient_name);
        bank = BankRecord{};
    }

    // Wrapping would turn the recipient's credits negative: refuse before anything is written.
    int64_t sum = (int64_t)bank.credits + transfer_amount;
    if (sum > INT32_MAX || sum < INT32_MIN) {
        end_hold(h);
        put_format("The bank can't hold %ld more credits for %s.  Aborting.\r\n",
                   (long)transfer_amount, recipient_name);
        sysop_log("%s: refused, the record would overflow", what);
        snprintf(notice, sizeof notice, "Couldn't deposit %ld credits for %s while %s was on!\n",
                 (long)transfer_amount, recipient_name, door.user_name);
        return ledger_failed(notice);
    }

    bank.unum = target_user;
    snprintf(bank.uname, sizeof bank.uname, "%s", recipient_name);
    bank.credits = (int32_t)sum;
    if (debug_mode) {
        hold_format("\0011\1KTo: (%d) %s.\nCredits: %ld.\1N\n", bank.unum, bank.uname,
                    (long)bank.credits);
        hold_format("\n\0011\1KCredits written to MODUSER.DAT: %ld.\1N\n",
                    (long)negate32(transfer_amount));
    }
    int32_t change = negate32(transfer_amount);
    MoveEnd end = run_move(h, move_for(h, MOVE_DEPOSIT, s, bank, change), &f);
    // Logged while the hold lasts, so the line is written before any held signal is taken.
    if (end != MoveEnd::MOVED) {
        describe_refusal(f, end, log, sizeof log, notice, sizeof notice);
        sysop_log("%s: %s", what, log);
    } else {
        sysop_log("%s: done", what);
        if (h.ledger_created) note_ledger_created();
    }
    end_hold(h);
    if (end != MoveEnd::MOVED) {
        put_text(f.shown);
        if (f.refusal == Refusal::UNKNOWN)
            show_outcome_unknown(f);
        else
            put_format("Nothing was transferred.\r\n");
        return ledger_failed(notice);
    }

    // The credits are parked: only now is the recipient told.
    snprintf(notice, sizeof notice, "\1Y\1H%s transfered you %lu credits!\1N\r\n", door.user_name,
             (unsigned long)(uint32_t)transfer_amount);
    const char* notices[] = {notice, "\1Y\1HGo to the User Fenwold to Withdraw them!\1N\r\n"};
    send_user_messages((uint16_t)target_user, notices, 2);
    // Credits do not vanish unseen: user 1 learns what the reassigned number had parked.
    if (dropped.credits != 0) {
        snprintf(notice, sizeof notice,
                 "Discarded %ld credits parked for %s: user #%d is now %s. %s was on.\n",
                 (long)dropped.credits, dropped.uname, dropped.unum, recipient_name,
                 door.user_name);
        send_user_message(ERROR_NOTICE_USER, notice);
    }
    return true;
}
