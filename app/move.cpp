// The credit move: how the ledger and MODUSER.DAT change together, all or nothing.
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
// `fenwold-admin settle`, which shows the move, refuses a word the files disprove, and settles it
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
// after the servers confirm the hold (commit_rename says what window remains and why it is safe); a
// door that cannot tell its rename's outcome leaves FWnnnnnn.UNK beside the ledger, which
// fenwold-admin settle shows.
//
// A withdrawal of a record that holds nothing changes hands nothing: the record stays as it is,
// and the host gets a 0 in a change file that is flushed before its rename (never over an
// existing MODUSER.DAT). No journal, no marker, no directory flush: a power cut leaves no
// MODUSER.DAT or a whole 0, both harmless, and at most a leftover change file holding 0, which
// the next door of the node removes.
//
// Where each part is done: step 0 and the journal's own hold in move_hold.cpp (begin_hold), steps
// 1 to 7 and the failures on the way below (run_move), the settling of a pending journal and the
// stray move files in journal.cpp, the ledger's reads and writes in ledger.cpp.
#include "move.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app.h"
#include <dkit/dkit.h>

using namespace dkit;

bool failed(Failure* f, Refusal r, const char* file, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(f->shown, sizeof f->shown, format, ap);
    va_end(ap);
    snprintf(f->file, sizeof f->file, "%s", file);
    f->refusal = r;
    return false;
}

Move move_for(const LedgerHold& h, uint8_t kind, const LedgerSearch& s, const BankRecord& rec,
              Credits change) {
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

namespace {

// How long after the servers confirmed the hold a rename may return and still count as made
// under it (see commit_rename).
constexpr int PROOF_FRESH_MS = 5000;

bool io_failed(Failure* f, const char* verb, const char* dir, const char* name) {
    char path[80];
    shown_path(dir, name, path, sizeof path);
    return failed(f, Refusal::FAILED, path, "Error %s %s\r\n", verb, path);
}

// A move that fails before its commit is undone as the next door would undo it (undo_move). A
// door whose hold is lost does none of it: another door may own the ledger and the journal by
// now, and may be settling this very move from its files. It stops as if it had been killed at
// the failure, which the protocol above survives: the journal on the servers holds what was
// written before, and the next door undoes it.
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
    File file;
    if (!own_create(m.node_path, name, &file.fd)) return io_failed(f, "opening", m.node_path, name);
    char text[16];
    size_t n = m.change.text(text, sizeof text);
    bool ok = n > 0 && write_text(file.fd, text, n).ok() && sync_file(file.fd).ok();
    if (!file.close()) ok = false;
    if (ok) return true;
    (void)own_remove(m.node_path, name); // io_failed says what failed first
    return io_failed(f, "writing", m.node_path, name);
}

// A door that cannot tell its move's outcome leaves a note beside the ledger, FWnnnnnn.UNK, for
// fenwold-admin settle to show: the journal may not say so (this door could not write it, or
// another door has settled it since). Made afresh by name, through no held descriptor.
void leave_unknown_note(const Move& m, const char* why) {
    char name[16];
    move_file_name(m, "UNK", name, sizeof name);
    File note;
    if (!own_create("", name, &note.fd)) return;
    long credits = move_credits(m);
    char text[400];
    int n = snprintf(text, sizeof text, "%s of %ld %s by user #%d on node %u (%s): %s\n",
                     move_name(m.kind), credits, credits_word(credits), m.caller, (unsigned)m.node,
                     m.node_path, why);
    // The note is a help to the sysop; the log says the same.
    if (n > 0)
        (void)write_text(note.fd, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
    (void)sync_file(note.fd);
}

// The rename is reported failed: the node directory's listing tells what happened.
MoveEnd rename_failed(LedgerHold& h, const Move& m, Failure* f) {
    char name[16];
    move_change_name(m, name, sizeof name);
    OwnKind change_left = OWN_NONE, host_has = OWN_NONE;
    bool change_told = own_lookup(m.node_path, name, &change_left, nullptr).ok();
    bool host_told = own_lookup(m.node_path, CHANGE_FILE, &host_has, nullptr).ok();
    io_failed(f, "writing", m.node_path, CHANGE_FILE);
    if (change_told && change_left == OWN_FILE) return abandon(h, m, true, f, true);
    if (change_told && change_left == OWN_NONE && host_told && host_has == OWN_FILE)
        return MoveEnd::MOVED;
    // Neither tells: the sysop must look. The mark makes every door refuse until then; a door
    // whose hold is lost cannot write it, and its journal (with the commit mark) is settled by
    // the next door from the node directory as after a stop at the rename.
    uint8_t unknown[JOURNAL_MARK_SIZE];
    journal_encode_unknown(m, unknown);
    bool marked =
        write_at(h.journal.fd, JOURNAL_RECORD_SIZE + JOURNAL_MARK_SIZE, unknown, sizeof unknown)
            .ok() &&
        sync_data(h.journal.fd).ok();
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
bool is_empty_move(const Move& m) {
    return m.change == 0 && m.old_length == BANK_RECORD_SIZE &&
           memcmp(m.old_bytes, m.new_bytes, BANK_RECORD_SIZE) == 0;
}

MoveEnd run_empty_move(const Move& m, Failure* f) {
    if (!write_change_file(m, f)) return MoveEnd::NOT_MOVED;
    char name[16];
    move_change_name(m, name, sizeof name);
    if (own_rename(m.node_path, name, CHANGE_FILE)) return MoveEnd::MOVED;
    (void)own_remove(m.node_path, name); // io_failed says what failed first
    io_failed(f, "writing", m.node_path, CHANGE_FILE);
    return MoveEnd::NOT_MOVED;
}

// Step 0's last check: a MODUSER.DAT in any letter case (a host that finds names without regard
// to it would apply either) refuses the move. true, with *f, when it does.
bool host_change_waiting(const Move& m, Failure* f) {
    char found[16] = "";
    int uncollected = host_file_present(m.node_path, found, sizeof found);
    if (uncollected == 0) return false;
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
    return true;
}

// Step 1: the whole move in the journal, flushed (a torn record cut first).
bool write_journal(LedgerHold& h, const Move& m, Failure* f) {
    uint8_t record[JOURNAL_RECORD_SIZE];
    journal_encode(m, record);
    if ((h.journal_torn && !truncate_file(h.journal.fd, 0)) ||
        !write_at(h.journal.fd, 0, record, sizeof record) || !sync_file(h.journal.fd))
        return failed(f, Refusal::FAILED, JOURNAL_FILE, "Couldn't write %s.\r\n", JOURNAL_FILE);
    return true;
}

// Step 2: the change file, its marker as a second name, the node directory flushed. The
// directory is opened here once for this flush and step 5's.
bool make_move_files(const Move& m, File* node_dir, Failure* f) {
    if (!write_change_file(m, f)) return false;
    char change[16], marker[16];
    move_change_name(m, change, sizeof change);
    move_marker_name(m, marker, sizeof marker);
    *node_dir = File();
    if (!open_dir(m.node_path, &node_dir->fd) || !own_link(m.node_path, change, marker) ||
        !sync_file(node_dir->fd))
        return io_failed(f, "writing", m.node_path, change);
    return true;
}

// Step 3: the ledger record, flushed.
bool write_record(LedgerHold& h, const Move& m, Failure* f) {
    if (ledger_put(h.ledger.fd, m.offset, m.new_bytes, sizeof m.new_bytes)) return true;
    return failed(f, Refusal::FAILED, BANK_FILE, "Couldn't write %s.  Aborting.\r\n", BANK_FILE);
}

// Step 4: the commit mark, flushed, with the change file's change time: a link made to it later
// shows.
bool write_mark(LedgerHold& h, const Move& m, Failure* f) {
    char change[16];
    move_change_name(m, change, sizeof change);
    Move marked = m;
    OwnStat made;
    if (own_stat(m.node_path, change, &made).ok() && made.kind == OWN_FILE)
        marked.change_ctime = made.ctime;
    uint8_t mark[JOURNAL_MARK_SIZE];
    journal_encode_mark(marked, mark);
    if (!write_at(h.journal.fd, JOURNAL_RECORD_SIZE, mark, sizeof mark) || !sync_data(h.journal.fd))
        return failed(f, Refusal::FAILED, JOURNAL_FILE, "Couldn't write %s.\r\n", JOURNAL_FILE);
    return true;
}

// Step 5, the commit point: the change file renamed to MODUSER.DAT under a confirmed hold.
//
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
MoveEnd commit_rename(LedgerHold& h, const Move& m, Failure* f) {
    if (!prove_hold(h.ledger.fd)) {
        failed(f, Refusal::FAILED, BANK_FILE, "Couldn't write %s.  Aborting.\r\n", BANK_FILE);
        return abandon(h, m, true, f, true);
    }
    char change[16];
    move_change_name(m, change, sizeof change);
    Status renamed = own_rename(m.node_path, change, CHANGE_FILE);
    if (renamed.ok()) {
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
        return MoveEnd::MOVED;
    }
    if (renamed == ERROR_EXISTS) {
        char path[80];
        failed(f, Refusal::UNCOLLECTED, CHANGE_FILE,
               "The host has not yet applied the last change in %s.\r\n",
               shown_path(m.node_path, CHANGE_FILE, path, sizeof path));
        return abandon(h, m, true, f, true);
    }
    MoveEnd e = rename_failed(h, m, f);
    if (e == MoveEnd::MOVED) f->refusal = Refusal::NONE;
    return e;
}

// Steps 6 and 7, once the move is committed: the node directory flushed, the journal emptied, the
// marker removed.
MoveEnd finish_move(LedgerHold& h, const Move& m, const File& node_dir) {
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
    char marker[16];
    move_marker_name(m, marker, sizeof marker);
    (void)own_remove(m.node_path, marker); // a marker left is removed by the next door
    return MoveEnd::MOVED;
}

} // namespace

MoveEnd run_move(LedgerHold& h, const Move& m, Failure* f) {
    if (host_change_waiting(m, f)) return MoveEnd::NOT_MOVED;
    if (is_empty_move(m)) return run_empty_move(m, f);
    if (!write_journal(h, m, f)) return abandon(h, m, false, f);
    File node_dir;
    if (!make_move_files(m, &node_dir, f)) return abandon(h, m, false, f);
    if (!write_record(h, m, f)) return abandon(h, m, true, f);
    if (!write_mark(h, m, f)) return abandon(h, m, true, f, true);
    MoveEnd e = commit_rename(h, m, f);
    if (e != MoveEnd::MOVED) return e;
    return finish_move(h, m, node_dir);
}
