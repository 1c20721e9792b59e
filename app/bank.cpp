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
// record and MODUSER.DAT, which the host adds to the caller's credits after the door has ended,
// however it ended, and then removes. A move is made all-or-nothing with a recovery record, the
// journal FENWOLD.JNL beside the ledger. The journal always exists once a door has held the
// ledger; it is empty when no move is pending, and is read and written only under the ledger's
// hold. A pending journal is one whole record with its checksum: the node directory of the move
// (its path and its inode number), the ledger offset, the bytes and size the ledger had there
// before, and the new record. Every door of this version settles a pending journal right after it
// takes the ledger and before it changes anything, but only where the path still names that
// directory: elsewhere the absence of MODUSER.NEW proves nothing, and no credits move. The steps of
// a move, all under the ledger's hold and with every signal that could end the door held back:
//
//   1. The change is written to MODUSER.NEW in the node directory, flushed, and the directory is
//      flushed. A stop here leaves at most a stray MODUSER.NEW, which the host never reads and
//      the next move on the node overwrites. Nothing has moved.
//   2. The journal is emptied, written and flushed. A stop while it is written leaves a record
//      whose checksum fails, which counts as no record: the ledger is not touched before this
//      step has reached the disk.
//   3. The ledger record is written (over the old one, or on the last record boundary) and the
//      ledger is flushed (with its directory when the deposit created it). A stop here leaves the
//      journal pending and MODUSER.NEW in place: the move is not committed. The next door puts
//      the old bytes back (and the old size), empties the journal, and only then removes
//      MODUSER.NEW, so that a stop during the repair never leaves a pending journal without its
//      MODUSER.NEW.
//   4. MODUSER.NEW is renamed to MODUSER.DAT and the node directory is flushed. The rename is
//      the commit point: the host finds either no MODUSER.DAT or the whole number, and from then
//      on the name MODUSER.NEW is gone whether or not the host has already taken MODUSER.DAT.
//      A stop after it leaves the journal pending without MODUSER.NEW: the next door makes sure
//      the new record is in place. The decision never depends on MODUSER.DAT, which the host
//      removes, and MODUSER.NEW is looked for in the node directory's listing, which a network
//      file system's client fetches afresh, not in its cache of names.
//   5. The journal is emptied and flushed. A stop before that is repaired as after step 4. The
//      flush matters: the next move on this node writes a new MODUSER.NEW, and an old pending
//      record that came back after a power cut would read beside it as not committed.
//
// A withdrawal of a record that holds nothing changes hands nothing: it leaves the record as it
// is and the host a 0 by step 4's rename alone, with no journal and no flush (run_empty_move).
//
// A failed step (EIO, ENOSPC, EDQUOT, EFBIG) is undone the way the next door would undo it. When
// the undo fails too, the journal and MODUSER.NEW stay: the host pays nothing, and the next door
// undoes the ledger record. When only emptying the journal fails, MODUSER.NEW stays with it, and
// the next door finds nothing to undo. A rename that fails without the directory telling whether
// it happened leaves the journal too, for the next door to read. A repair changes the record only
// when it holds exactly what the journal expects (the new bytes to undo, the old to finish); a
// record that another program changed meanwhile is left as it is and the sysop's log says so. A
// door of an earlier version knows neither file and is not harmed by them.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "app.h"
#include "dkit.h"
#include "platform.h"

int32_t transfer_amount;
int16_t target_user;
char recipient_name[26];

namespace {

constexpr const char* JOURNAL_FILE = "FENWOLD.JNL";
constexpr const char* CHANGE_FILE = "MODUSER.DAT";
constexpr const char* NEW_CHANGE_FILE = "MODUSER.NEW";

// --- output while the ledger is held ----------------------------------------------------------

std::string held_output;
// The sysop's log is a shared file too: its lines wait for the ledger's close as well.
std::string held_log;

bool hold_text(std::string* to, const char* format, va_list ap) DKIT_PRINTF(2, 0);
bool hold_text(std::string* to, const char* format, va_list ap) {
    char buf[OUTPUT_BUFFER_SIZE];
    if (vsnprintf(buf, sizeof buf, format, ap) <= 0) return false;
    *to += buf;
    return true;
}

void hold_format(const char* format, ...) DKIT_PRINTF(1, 2);
void hold_format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    hold_text(&held_output, format, ap);
    va_end(ap);
}

void hold_log(const char* format, ...) DKIT_PRINTF(1, 2);
void hold_log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (hold_text(&held_log, format, ap)) held_log += '\n';
    va_end(ap);
}

// Shows what was gathered while the ledger was held and logs it; called once it is closed.
void release_output() {
    std::string lines;
    lines.swap(held_log);
    for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
        sysop_log("%s", lines.substr(at, end - at).c_str());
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
    bool failed = false; // the ledger could not be read to its end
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
LedgerSearch search_ledger(int fd, int16_t unum, Search kind) {
    LedgerSearch s;
    int32_t size = plat_file_size(fd);
    if (size < 0) {
        s.failed = true;
        return s;
    }
    s.size = size;
    int64_t whole = (int64_t)size / BANK_RECORD_SIZE * BANK_RECORD_SIZE;
    int64_t pos = 0;
    while (pos < whole) {
        size_t want = (size_t)(whole - pos) < sizeof block ? (size_t)(whole - pos) : sizeof block;
        if (plat_read_at(fd, pos, block, want) != want) {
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
    if (s.old_length > 0 && plat_read_at(fd, whole, s.old_bytes, s.old_length) != s.old_length)
        s.failed = true;
    return s;
}

// --- the journal ------------------------------------------------------------------------------

enum MoveKind : uint8_t { MOVE_DEPOSIT = 1, MOVE_WITHDRAWAL = 2 };

// One credit move as the journal keeps it.
struct Move {
    uint8_t kind = 0;
    uint8_t node = 0;
    char node_path[45] = ""; // as the door that moved saw it, with its closing backslash
    int64_t offset = 0;      // of the ledger record
    int32_t old_size = 0;    // of the ledger before the move
    uint8_t old_length = 0;  // bytes at offset before the move: 32, or a partial tail (append)
    uint8_t old_bytes[BANK_RECORD_SIZE]{};
    uint8_t new_bytes[BANK_RECORD_SIZE]{};
    int32_t change = 0;    // what MODUSER.DAT tells the host
    uint64_t node_dir = 0; // plat_dir_id of node_path when the move began; 0 if unknown
};

// In the file, little-endian: "FWJ1", kind, node, old length, 0, offset (8), old size (4),
// change (4), node path (48, zero-padded), old bytes (32), new bytes (32), node directory id (8),
// FNV-1a of all before.
constexpr size_t JOURNAL_SIZE = 148;
constexpr size_t JOURNAL_PATH_AT = 24;
constexpr size_t JOURNAL_OLD_AT = 72;
constexpr size_t JOURNAL_NEW_AT = 104;
constexpr size_t JOURNAL_DIR_AT = 136;
constexpr size_t JOURNAL_SUM_AT = 144;

void put_le(uint8_t* at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        at[i] = (uint8_t)(v >> (8 * i));
}

uint64_t get_le(const uint8_t* at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (uint64_t)at[i] << (8 * i);
    return v;
}

uint32_t fnv1a(const uint8_t* bytes, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ bytes[i]) * 16777619u;
    return h;
}

void journal_encode(const Move& m, uint8_t out[JOURNAL_SIZE]) {
    memset(out, 0, JOURNAL_SIZE);
    memcpy(out, "FWJ1", 4);
    out[4] = m.kind;
    out[5] = m.node;
    out[6] = m.old_length;
    put_le(out + 8, (uint64_t)m.offset, 8);
    put_le(out + 16, (uint32_t)m.old_size, 4);
    put_le(out + 20, (uint32_t)m.change, 4);
    memcpy(out + JOURNAL_PATH_AT, m.node_path, strnlen(m.node_path, sizeof m.node_path - 1));
    memcpy(out + JOURNAL_OLD_AT, m.old_bytes, BANK_RECORD_SIZE);
    memcpy(out + JOURNAL_NEW_AT, m.new_bytes, BANK_RECORD_SIZE);
    put_le(out + JOURNAL_DIR_AT, m.node_dir, 8);
    put_le(out + JOURNAL_SUM_AT, fnv1a(out, JOURNAL_SUM_AT), 4);
}

// false for anything but one whole, intact record: a torn write is no pending move.
bool journal_decode(const uint8_t in[JOURNAL_SIZE], Move* m) {
    if (memcmp(in, "FWJ1", 4) != 0) return false;
    if (get_le(in + JOURNAL_SUM_AT, 4) != fnv1a(in, JOURNAL_SUM_AT)) return false;
    m->kind = in[4];
    m->node = in[5];
    m->old_length = in[6];
    m->offset = (int64_t)get_le(in + 8, 8);
    m->old_size = (int32_t)(uint32_t)get_le(in + 16, 4);
    m->change = (int32_t)(uint32_t)get_le(in + 20, 4);
    if (m->old_length > BANK_RECORD_SIZE || m->offset < 0 || m->old_size < 0) return false;
    if (in[JOURNAL_PATH_AT + sizeof m->node_path - 1] != 0) return false;
    memcpy(m->node_path, in + JOURNAL_PATH_AT, sizeof m->node_path);
    memcpy(m->old_bytes, in + JOURNAL_OLD_AT, BANK_RECORD_SIZE);
    memcpy(m->new_bytes, in + JOURNAL_NEW_AT, BANK_RECORD_SIZE);
    m->node_dir = get_le(in + JOURNAL_DIR_AT, 8);
    return true;
}

bool journal_write(int fd, const Move& m) {
    uint8_t bytes[JOURNAL_SIZE];
    journal_encode(m, bytes);
    return plat_truncate(fd, 0) && plat_write_at(fd, 0, bytes, sizeof bytes) == sizeof bytes &&
           plat_sync_file(fd);
}

bool journal_clear(int fd) {
    return plat_truncate(fd, 0) && plat_sync_file(fd);
}

const char* move_name(uint8_t kind) {
    return kind == MOVE_DEPOSIT ? "deposit" : "withdrawal";
}

// --- files of a move --------------------------------------------------------------------------

void node_file(char* path, size_t size, const char* node_path, const char* name) {
    snprintf(path, size, "%s%s", node_path, name);
}

// What went wrong, for the caller (shown) and for user 1's notice (file).
struct Failure {
    char shown[160] = "";
    char file[64] = "";
};

bool failed(Failure* f, const char* file, const char* format, ...) DKIT_PRINTF(3, 4);
bool failed(Failure* f, const char* file, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(f->shown, sizeof f->shown, format, ap);
    va_end(ap);
    snprintf(f->file, sizeof f->file, "%s", file);
    return false;
}

// Writes the number for the host under the temporary name, on the disk with its name unless
// durable is false. On failure no MODUSER.NEW is left.
bool write_new_change(const char* node_path, int32_t change, Failure* f, bool durable = true) {
    char path[64];
    node_file(path, sizeof path, node_path, NEW_CHANGE_FILE);
    PlatFile file(plat_open(path, O_WRONLY | O_CREAT | O_TRUNC, PLAT_DENY_ALL, nullptr));
    if (!file.is_open()) {
        plat_remove(path);
        return failed(f, path, "Error opening %s for write\r\n", path);
    }
    char text[16];
    int n = snprintf(text, sizeof text, "%ld", (long)change);
    bool ok =
        n > 0 && plat_text_write(file.fd, text, (size_t)n) && (!durable || plat_sync_file(file.fd));
    file.close();
    if (ok && (!durable || plat_sync_dir(node_path))) return true;
    plat_remove(path);
    return failed(f, path, "Error writing %s\r\n", path);
}

// Puts the number in place for the host: the rename is atomic, so the host never finds
// MODUSER.DAT empty or half written.
enum class Commit { DONE, NOT_DONE, UNKNOWN, NOT_FLUSHED };

Commit commit_change(const char* node_path, Failure* f) {
    char from[64], to[64];
    node_file(from, sizeof from, node_path, NEW_CHANGE_FILE);
    node_file(to, sizeof to, node_path, CHANGE_FILE);
    // A rename that reports failure is taken for what the directory shows afterwards.
    if (!plat_rename(from, to)) {
        int left = plat_name_exists(from);
        if (left != 0) {
            failed(f, to, "Error writing %s\r\n", to);
            return left > 0 ? Commit::NOT_DONE : Commit::UNKNOWN;
        }
    }
    if (!plat_sync_dir(node_path)) {
        failed(f, to, "Error writing %s\r\n", to);
        return Commit::NOT_FLUSHED;
    }
    return Commit::DONE;
}

bool ledger_put(int fd, int64_t offset, const uint8_t* bytes, size_t count) {
    return plat_write_at(fd, offset, bytes, count) == count && plat_sync_file(fd);
}

// Puts back what a move replaced: the old bytes, and the old size after an append.
bool ledger_restore(int fd, const Move& m) {
    if (m.old_length > 0 && plat_write_at(fd, m.offset, m.old_bytes, m.old_length) != m.old_length)
        return false;
    if (m.old_length < BANK_RECORD_SIZE && !plat_truncate(fd, m.old_size)) return false;
    return plat_sync_file(fd);
}

// The ledger, and the journal beside it, held for one operation.
struct LedgerHold {
    PlatFile ledger;
    PlatFile journal; // closed when it could not be opened: no move is then made
    void close() {
        journal.close();
        ledger.close();
    }
};

// Finishes or undoes the move a stopped door left pending. false when the ledger or the journal
// could not be read or written: the operation then changes nothing.
bool settle_pending(LedgerHold& h, Failure* f) {
    if (!h.journal.is_open()) return true; // just created, so nothing can be pending
    int32_t size = plat_file_size(h.journal.fd);
    if (size < 0) return failed(f, JOURNAL_FILE, "Couldn't read %s.\r\n", JOURNAL_FILE);
    uint8_t bytes[JOURNAL_SIZE];
    Move m;
    if (size != (int32_t)JOURNAL_SIZE) return true;
    if (plat_read_at(h.journal.fd, 0, bytes, sizeof bytes) != sizeof bytes)
        return failed(f, JOURNAL_FILE, "Couldn't read %s.\r\n", JOURNAL_FILE);
    if (!journal_decode(bytes, &m)) return true;

    // The absence of MODUSER.NEW means "committed" only in the stopped door's own node
    // directory. A machine that has another directory under that path (a local one, where the
    // board wants it shared) cannot tell, so it settles nothing and moves nothing.
    if (m.node_dir != 0 && plat_dir_id(m.node_path) != m.node_dir) {
        hold_log("a stopped %s is pending, but %s is not the node directory it was made in: "
                 "no credits move until a door that sees that directory settles it",
                 move_name(m.kind), m.node_path);
        return failed(f, m.node_path, "Couldn't read %s.\r\n", m.node_path);
    }
    char temp[64];
    node_file(temp, sizeof temp, m.node_path, NEW_CHANGE_FILE);
    int temp_there = plat_name_exists(temp);
    if (temp_there < 0) return failed(f, temp, "Couldn't read %s.\r\n", temp);
    bool committed = temp_there == 0;
    int32_t ledger_size = plat_file_size(h.ledger.fd);
    uint8_t now[BANK_RECORD_SIZE];
    size_t got = ledger_size < 0 ? 0 : plat_read_at(h.ledger.fd, m.offset, now, sizeof now);
    if (ledger_size < 0 || (got < sizeof now && m.offset + (int64_t)got < ledger_size))
        return failed(f, BANK_FILE, "Couldn't read %s.\r\n", BANK_FILE);
    bool appended = m.old_length < BANK_RECORD_SIZE;
    bool has_new = got == sizeof now && memcmp(now, m.new_bytes, sizeof now) == 0 &&
                   (!appended || ledger_size == m.offset + BANK_RECORD_SIZE);
    bool has_old = appended ? ledger_size == m.old_size && got == m.old_length &&
                                  memcmp(now, m.old_bytes, got) == 0
                            : got == sizeof now && memcmp(now, m.old_bytes, sizeof now) == 0;

    const char* outcome;
    if (committed && has_new) {
        outcome = "finished";
    } else if (committed && has_old) {
        if (!ledger_put(h.ledger.fd, m.offset, m.new_bytes, sizeof m.new_bytes))
            return failed(f, BANK_FILE, "Couldn't write %s.\r\n", BANK_FILE);
        outcome = "finished";
    } else if (!committed && has_old) {
        outcome = "undone";
    } else if (!committed && has_new) {
        if (!ledger_restore(h.ledger.fd, m))
            return failed(f, BANK_FILE, "Couldn't write %s.\r\n", BANK_FILE);
        outcome = "undone";
    } else {
        outcome = committed ? "not finished: another program changed the record since"
                            : "not undone: another program changed the record since";
    }
    if (!journal_clear(h.journal.fd))
        return failed(f, JOURNAL_FILE, "Couldn't write %s.\r\n", JOURNAL_FILE);
    if (!committed) plat_remove(temp);
    long credits = m.kind == MOVE_DEPOSIT ? -(long)m.change : (long)m.change;
    hold_log("interrupted %s of %ld credits on node %u (ledger offset %lld): %s", move_name(m.kind),
             credits, (unsigned)m.node, (long long)m.offset, outcome);
    return true;
}

// Takes the journal with the ledger already held, and settles what it holds.
bool begin_hold(LedgerHold& h, Failure* f) {
    bool existed = plat_find_file(JOURNAL_FILE, nullptr);
    // O_CREAT always: on a network file system an open that may create asks the server, where
    // a cached directory entry might still say there is no journal.
    h.journal = PlatFile(plat_open(JOURNAL_FILE, O_RDWR | O_CREAT, PLAT_DENY_ALL, nullptr));
    if (!h.journal.is_open())
        return existed ? failed(f, JOURNAL_FILE, "Couldn't open %s.\r\n", JOURNAL_FILE) : true;
    // Its name must be on the disk before it can hold a pending move.
    if (!existed && !plat_sync_dir("")) h.journal.close();
    return settle_pending(h, f);
}

enum class MoveEnd {
    MOVED,     // both files changed
    NOT_MOVED, // neither changed
    PENDING,   // the ledger may hold the change and the host pays nothing: the next door undoes it
};

// Abandons a move before its commit, as the next door would.
MoveEnd abandon(LedgerHold& h, const Move& m, bool ledger_touched) {
    if (ledger_touched && !ledger_restore(h.ledger.fd, m)) return MoveEnd::PENDING;
    // MODUSER.NEW goes only once the journal is empty: a pending journal without it would read
    // as committed.
    if (!journal_clear(h.journal.fd)) return MoveEnd::NOT_MOVED;
    char temp[64];
    node_file(temp, sizeof temp, m.node_path, NEW_CHANGE_FILE);
    plat_remove(temp);
    return MoveEnd::NOT_MOVED;
}

// A withdrawal of a record that holds nothing moves no credits: the record stays as it is and
// the host is left a 0. A stop at any point leaves at most a stray MODUSER.NEW or a MODUSER.DAT
// of 0, both harmless, so it needs neither the journal nor a single flush.
MoveEnd run_empty_move(const Move& m, Failure* f) {
    if (!write_new_change(m.node_path, 0, f, false)) return MoveEnd::NOT_MOVED;
    char temp[64], to[64];
    node_file(temp, sizeof temp, m.node_path, NEW_CHANGE_FILE);
    node_file(to, sizeof to, m.node_path, CHANGE_FILE);
    if (!plat_rename(temp, to)) {
        plat_remove(temp);
        failed(f, to, "Error writing %s\r\n", to);
        return MoveEnd::NOT_MOVED;
    }
    return MoveEnd::MOVED;
}

// Steps 1 to 5 of the protocol above.
MoveEnd run_move(LedgerHold& h, const Move& m, bool ledger_created, Failure* f) {
    if (m.change == 0 && m.old_length == BANK_RECORD_SIZE &&
        memcmp(m.old_bytes, m.new_bytes, BANK_RECORD_SIZE) == 0)
        return run_empty_move(m, f);
    if (!h.journal.is_open()) {
        failed(f, JOURNAL_FILE, "Couldn't open %s.\r\n", JOURNAL_FILE);
        return MoveEnd::NOT_MOVED;
    }
    if (!write_new_change(m.node_path, m.change, f)) return MoveEnd::NOT_MOVED;
    if (!journal_write(h.journal.fd, m)) {
        failed(f, JOURNAL_FILE, "Couldn't write %s.\r\n", JOURNAL_FILE);
        return abandon(h, m, false);
    }
    if (!ledger_put(h.ledger.fd, m.offset, m.new_bytes, sizeof m.new_bytes) ||
        (ledger_created && !plat_sync_dir(""))) {
        failed(f, BANK_FILE, "Couldn't write %s.  Aborting.\r\n", BANK_FILE);
        return abandon(h, m, true);
    }
    switch (commit_change(m.node_path, f)) {
    case Commit::NOT_DONE:
        return abandon(h, m, true);
    case Commit::UNKNOWN:
        // Whether the host will find MODUSER.DAT is for the next door to read from the
        // directory; the journal stays for it.
        return MoveEnd::PENDING;
    case Commit::NOT_FLUSHED:
        // Committed, but the rename may not survive a power cut: the journal stays, so that the
        // next door checks the move again. Both outcomes of a power cut are then whole.
        hold_log("%s done, but %s (the directory could not be flushed); the next door checks it",
                 move_name(m.kind), f->file);
        return MoveEnd::MOVED;
    case Commit::DONE:
        break;
    }
    if (!journal_clear(h.journal.fd))
        hold_log("%s done, but %s could not be emptied; the next door does it", move_name(m.kind),
                 JOURNAL_FILE);
    return MoveEnd::MOVED;
}

Move move_for(uint8_t kind, const LedgerSearch& s, const BankRecord& rec, int32_t change) {
    Move m;
    m.kind = kind;
    m.node = door.node_number;
    snprintf(m.node_path, sizeof m.node_path, "%s", door.node_path);
    m.offset = s.offset;
    m.old_size = s.size;
    m.old_length = (uint8_t)s.old_length;
    memcpy(m.old_bytes, s.old_bytes, s.old_length);
    bank_record_encode(rec, m.new_bytes);
    m.change = change;
    m.node_dir = plat_dir_id(door.node_path);
    return m;
}

// The failure end of a ledger operation: user 1 is told, the caller sees the pause, exit 0. The
// ledger is already closed, so no other node waits on it through the pause.
[[noreturn]] void ledger_failed(const char* notice) {
    send_user_message(ERROR_NOTICE_USER, notice);
    pause_prompt();
    door_exit(0);
}

// Negation that wraps at 32 bits, as the host's credit arithmetic does, without overflow.
int32_t negate32(int32_t v) {
    return (int32_t)(0u - (uint32_t)v);
}

const char* end_text(MoveEnd e) {
    return e == MoveEnd::MOVED       ? "done"
           : e == MoveEnd::NOT_MOVED ? "failed, nothing moved"
                                     : "failed, left for the next door to undo";
}

} // namespace

bool write_moduser() {
    int32_t change = negate32(transfer_amount);
    if (debug_mode) put_format("\n\0011\1KCredits written to MODUSER.DAT: %ld.\1N\n", (long)change);
    Failure f;
    Commit c = Commit::NOT_DONE;
    if (write_new_change(door.node_path, change, &f)) c = commit_change(door.node_path, &f);
    if (c == Commit::DONE || c == Commit::NOT_FLUSHED) return true;
    if (c == Commit::NOT_DONE) {
        char temp[64];
        node_file(temp, sizeof temp, door.node_path, NEW_CHANGE_FILE);
        plat_remove(temp);
    }
    put_text(f.shown);
    return false;
}

void bank_withdraw() {
    char notice[160];
    // The directory's number for the caller's name, not the drop file's number. Looked up before
    // the ledger is taken, so that the ledger is never held with the user directory or while a
    // message waits for the caller.
    target_user = usernumber(door.user_name);
    if (target_user == 0) {
        put_format("\n\r\1GSorry, you don't exist in the user log!\1N\r\n");
        pause_prompt();
        door_exit(0);
    }
    LedgerHold h;
    h.ledger = PlatFile(nopen(BANK_FILE, O_RDWR));
    if (!h.ledger.is_open()) {
        put_format("Couldn't open %s.\r\n", BANK_FILE);
        snprintf(notice, sizeof notice, "Couldn't open %s while %s was on!\n", BANK_FILE,
                 door.user_name);
        ledger_failed(notice);
    }
    plat_move_begin();
    Failure f;
    MoveEnd end = MoveEnd::NOT_MOVED;
    bool settled = begin_hold(h, &f);
    if (debug_mode)
        hold_format("\0011\1KEntering WITHDRAW function to read FENWOLD.DAT file.\1N\n");
    LedgerSearch s;
    if (settled) s = search_ledger(h.ledger.fd, target_user, Search::WITHDRAW);
    if (settled && s.failed) {
        h.close();
        plat_move_end();
        release_output();
        put_format("Couldn't read %s.\r\n", BANK_FILE);
        snprintf(notice, sizeof notice, "Couldn't read %s while %s was on!\n", BANK_FILE,
                 door.user_name);
        ledger_failed(notice);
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
        transfer_amount = negate32(payout);
        if (debug_mode)
            hold_format("\n\0011\1KCredits written to MODUSER.DAT: %ld.\1N\n", (long)payout);
        BankRecord emptied = bank;
        emptied.credits = 0;
        end = run_move(h, move_for(MOVE_WITHDRAWAL, s, emptied, payout), false, &f);
        bank.credits = 0;
    }
    h.close();
    plat_move_end();
    release_output();
    if (!settled || (pay && end != MoveEnd::MOVED)) {
        // Nothing reaches the caller, so nothing leaves the bank.
        transfer_amount = 0;
        put_text(f.shown);
        put_format("\n\1R\1HYour credits stay in the bank; try again later.\1N\n\n");
        if (pay)
            sysop_log("withdrawal by %s (#%d): %ld credits: %s (%s)", door.user_name, target_user,
                      (long)payout, end_text(end), f.file);
        else
            sysop_log("withdrawal by %s (#%d): refused, an interrupted move could not be settled "
                      "(%s)",
                      door.user_name, target_user, f.file);
        snprintf(notice, sizeof notice, "Couldn't write %s while %s was on!\n", f.file,
                 door.user_name);
        send_user_message(ERROR_NOTICE_USER, notice);
        return;
    }
    if (!pay) return;
    sysop_log("withdrawal by %s (#%d): %ld credits: done", door.user_name, target_user,
              (long)payout);
    put_format("\n\1R\1HYou withdrew \1Y\1H%ld\1R\1H credits!!!\1N\n\n", (long)payout);
    if (debug_mode)
        put_format("\0011\1KTo: (%d) %s.\nCredits: %ld.\0011\1K\n", bank.unum, bank.uname,
                   (long)bank.credits);
}

void bank_deposit() {
    char notice[160];
    LedgerHold h;
    h.ledger = PlatFile(nopen(BANK_FILE, O_RDWR));
    bool created = false;
    if (!h.ledger.is_open()) {
        put_format("Creating %s\r\n", BANK_FILE);
        // O_CREAT without O_TRUNC: a ledger that another node just made is opened, not emptied.
        h.ledger = PlatFile(nopen(BANK_FILE, O_RDWR | O_CREAT));
        if (!h.ledger.is_open()) {
            put_format("Can't create %s.  Aborting.\r\n", BANK_FILE);
            snprintf(notice, sizeof notice, "Couldn't create %s while %s was on!\n", BANK_FILE,
                     door.user_name);
            ledger_failed(notice);
        }
        created = true;
    }
    plat_move_begin();
    Failure f;
    MoveEnd end = MoveEnd::NOT_MOVED;
    if (!begin_hold(h, &f)) {
        h.close();
        plat_move_end();
        release_output();
        put_text(f.shown);
        put_format("Nothing was transferred.\r\n");
        sysop_log("deposit from %s (#%d) to %s (#%d): %ld credits: refused, an interrupted move "
                  "could not be settled (%s)",
                  door.user_name, door.current_user, recipient_name, target_user,
                  (long)transfer_amount, f.file);
        snprintf(notice, sizeof notice, "Couldn't write %s while %s was on!\n", f.file,
                 door.user_name);
        ledger_failed(notice);
    }
    if (debug_mode)
        hold_format("\1N\0011\1KEntering DEPOSIT function while loop to read FENWOLD.DAT.\1N\n");

    LedgerSearch s = search_ledger(h.ledger.fd, target_user, Search::DEPOSIT);
    if (s.failed) {
        h.close();
        plat_move_end();
        release_output();
        put_format("Couldn't read %s.  Aborting.\r\n", BANK_FILE);
        snprintf(notice, sizeof notice, "Couldn't read %s while %s was on!\n", BANK_FILE,
                 door.user_name);
        ledger_failed(notice);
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
        h.close();
        plat_move_end();
        release_output();
        put_format("The bank can't hold %ld more credits for %s.  Aborting.\r\n",
                   (long)transfer_amount, recipient_name);
        sysop_log("deposit from %s (#%d) to %s (#%d): %ld credits: refused, the record would "
                  "overflow",
                  door.user_name, door.current_user, recipient_name, target_user,
                  (long)transfer_amount);
        snprintf(notice, sizeof notice, "Couldn't deposit %ld credits for %s while %s was on!\n",
                 (long)transfer_amount, recipient_name, door.user_name);
        ledger_failed(notice);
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
    end = run_move(h, move_for(MOVE_DEPOSIT, s, bank, change), created, &f);
    h.close();
    // Signals are taken from here on: the notices below are no part of the move, and they may
    // show messages, which must never wait for the caller with signals held.
    plat_move_end();
    release_output();
    if (end != MoveEnd::MOVED) {
        sysop_log("deposit from %s (#%d) to %s (#%d): %ld credits: %s (%s)", door.user_name,
                  door.current_user, recipient_name, target_user, (long)transfer_amount,
                  end_text(end), f.file);
        put_text(f.shown);
        put_format("Nothing was transferred.\r\n");
        snprintf(notice, sizeof notice, "Couldn't write %s while %s was on!\n", f.file,
                 door.user_name);
        ledger_failed(notice);
    }
    sysop_log("deposit from %s (#%d) to %s (#%d): %ld credits: done", door.user_name,
              door.current_user, recipient_name, target_user, (long)transfer_amount);

    // The credits are parked: only now is the recipient told.
    snprintf(notice, sizeof notice, "\1Y\1H%s transfered you %lu credits!\1N\r\n", door.user_name,
             (unsigned long)(uint32_t)transfer_amount);
    send_user_message((uint16_t)target_user, notice);
    send_user_message((uint16_t)target_user,
                      "\1Y\1HGo to the User Fenwold to Withdraw them!\1N\r\n");
    // Credits do not vanish unseen: user 1 learns what the reassigned number had parked.
    if (dropped.credits != 0) {
        snprintf(notice, sizeof notice,
                 "Discarded %ld credits parked for %s: user #%d is now %s. %s was on.\n",
                 (long)dropped.credits, dropped.uname, dropped.unum, recipient_name,
                 door.user_name);
        send_user_message(ERROR_NOTICE_USER, notice);
    }
}
