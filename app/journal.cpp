// The journal's record, its checks, and the settling of a stopped move. move.cpp gives the
// protocol; this file only reads what a stopped move left and finishes what it began.
#include "journal.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <dkit/dkit.h>

using namespace dkit;

namespace {

// In the file, little-endian: "FWJ2", kind, node, old length, 0, number (4), change (4),
// offset (8), old size (4), caller (2), 0 (2), ledger inode (8), ledger birth (8), node path (48,
// zero-padded), old bytes (32), new bytes (32), FNV-1a of all before (4), 0 (4). The commit mark
// after it: "FWC2", number (4).
constexpr size_t NUMBER_AT = 8, CHANGE_AT = 12, OFFSET_AT = 16, OLD_SIZE_AT = 24, CALLER_AT = 28;
constexpr size_t INO_AT = 32, BIRTH_AT = 40, PATH_AT = 48, PATH_SIZE = 48;
constexpr size_t OLD_AT = 96, NEW_AT = 128, SUM_AT = 160;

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

// The move's credits add up: what the record loses or gains is what MODUSER.DAT gives the host,
// so no record that fails this can make a settle create or destroy credits.
const char* check_credits(const Move& m) {
    BankRecord now, before{};
    bank_record_decode(m.new_bytes, &now);
    bool whole = m.old_length == BANK_RECORD_SIZE;
    if (whole) bank_record_decode(m.old_bytes, &before);
    if (m.kind == MOVE_WITHDRAWAL) {
        // A record another program left negative pays out negative: still what it held.
        if (!whole || m.change == 0 || now.credits != 0 || before.credits != m.change ||
            memcmp(m.old_bytes, m.new_bytes, BANK_RECORD_SIZE - 4) != 0)
            return "the credits of the withdrawal";
        return nullptr;
    }
    if (m.change > 0 || m.change == INT32_MIN) return "the credits of the deposit";
    if (whole && before.unum != now.unum) return "the user number of the deposit";
    int64_t base =
        whole && same_user_name(before.uname, now.uname) ? before.credits.as_signed() : 0;
    if ((int64_t)now.credits != base - (int64_t)m.change) return "the credits of the deposit";
    return nullptr;
}

const char* check_fields(const Move& m, const uint8_t* in) {
    if (m.kind != MOVE_DEPOSIT && m.kind != MOVE_WITHDRAWAL) return "the kind of move";
    if (m.old_length > BANK_RECORD_SIZE) return "the length of the old bytes";
    if (m.offset < 0 || m.offset % BANK_RECORD_SIZE != 0 || m.offset > INT32_MAX - BANK_RECORD_SIZE)
        return "the ledger offset";
    if (m.old_size < 0 ||
        (m.old_length == BANK_RECORD_SIZE ? m.offset + BANK_RECORD_SIZE > m.old_size
                                          : m.offset + m.old_length != m.old_size))
        return "the ledger size";
    if (in[PATH_AT + PATH_SIZE - 1] != 0 || in[PATH_AT + sizeof m.node_path - 1] != 0 ||
        m.node_path[0] == 0)
        return "the node directory";
    for (const char* p = m.node_path; *p; p++)
        if ((unsigned char)*p < 0x20 || (unsigned char)*p > 0x7E) return "the node directory";
    if (m.ledger_ino == 0) return "the ledger's identity";
    return check_credits(m);
}

} // namespace

// A stop between an append's cut and its tail leaves the ledger at the record boundary, which
// record_state knows as an undo half done.
bool ledger_restore(int fd, const Move& m) {
    return ledger_put_back(fd, m.offset, m.old_bytes, m.old_length);
}

namespace {

bool read_record_at(int fd, const Move& m, int64_t* size, uint8_t at[BANK_RECORD_SIZE],
                    size_t* got) {
    return ledger_read_at(fd, m.offset, size, at, got);
}

bool pending(SettlePlan* p, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool pending(SettlePlan* p, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(p->why, sizeof p->why, format, ap);
    va_end(ap);
    p->action = Settle::PENDING;
    return false;
}

// What the ledger holds where the move wrote; false, the plan left pending, when it cannot be
// read.
bool record_now(int ledger_fd, const Move& m, SettlePlan* p, RecordState* rs) {
    int64_t ledger_size;
    uint8_t at[BANK_RECORD_SIZE];
    size_t got;
    if (!read_record_at(ledger_fd, m, &ledger_size, at, &got))
        return pending(p, "%s cannot be read", BANK_FILE);
    *rs = record_state(m, ledger_size, at, got);
    return true;
}

} // namespace

void move_file_name(const Move& m, const char* ext, char* out, size_t size) {
    snprintf(out, size, "FW%06X.%s", (unsigned)(m.number & 0xFFFFFFu), ext);
}

void journal_encode(const Move& m, uint8_t out[JOURNAL_RECORD_SIZE]) {
    memset(out, 0, JOURNAL_RECORD_SIZE);
    memcpy(out, "FWJ2", 4);
    out[4] = m.kind;
    out[5] = m.node;
    out[6] = m.old_length;
    put_le(out + NUMBER_AT, m.number, 4);
    m.change.put(out + CHANGE_AT);
    put_le(out + OFFSET_AT, (uint64_t)m.offset, 8);
    put_le(out + OLD_SIZE_AT, (uint32_t)m.old_size, 4);
    put_le(out + CALLER_AT, (uint16_t)m.caller, 2);
    put_le(out + INO_AT, m.ledger_ino, 8);
    put_le(out + BIRTH_AT, m.ledger_birth, 8);
    memcpy(out + PATH_AT, m.node_path, strnlen(m.node_path, sizeof m.node_path - 1));
    memcpy(out + OLD_AT, m.old_bytes, BANK_RECORD_SIZE);
    memcpy(out + NEW_AT, m.new_bytes, BANK_RECORD_SIZE);
    put_le(out + SUM_AT, fnv1a(out, SUM_AT), 4);
}

void journal_encode_mark(const Move& m, uint8_t out[JOURNAL_MARK_SIZE]) {
    memcpy(out, "FWC3", 4);
    put_le(out + 4, m.number, 4);
    put_le(out + 8, m.change_ctime, 8);
}

void journal_encode_unknown(const Move& m, uint8_t out[JOURNAL_MARK_SIZE]) {
    memset(out, 0, JOURNAL_MARK_SIZE);
    memcpy(out, "FWU3", 4);
    put_le(out + 4, m.number, 4);
}

namespace {

// What follows a whole record: nothing, its commit mark (whole or not), an "unknown" mark.
JournalState parse_tail(const uint8_t* in, size_t size, Move* m, const char** problem) {
    if (size == JOURNAL_RECORD_SIZE) return JournalState::PREPARED;
    const uint8_t* tail = in + JOURNAL_RECORD_SIZE;
    size_t tail_size = size - JOURNAL_RECORD_SIZE;
    // The mark's time is what the file holds; the rest must be this move's.
    if (tail_size >= JOURNAL_MARK_SIZE) m->change_ctime = get_le(tail + 8, 8);
    uint8_t mark[JOURNAL_MARK_SIZE], unknown[JOURNAL_MARK_SIZE];
    journal_encode_mark(*m, mark);
    journal_encode_unknown(*m, unknown);
    // The mark is flushed before the rename: a mark that did not reach the disk whole (cut
    // short, or kept as zeros by a file system that keeps a file's new size without its bytes)
    // was never followed by the rename. Any other bytes are no mark of this move.
    if (tail_size < JOURNAL_MARK_SIZE ||
        (tail_size == JOURNAL_MARK_SIZE && memcmp(tail, mark, sizeof mark) != 0)) {
        // Its time (from byte 8 on) may be anything the disk kept.
        for (size_t i = 0; i < tail_size && i < 8; i++)
            if (tail[i] != 0 && tail[i] != mark[i]) {
                *problem = "the commit mark";
                return JournalState::INVALID;
            }
        return JournalState::PREPARED;
    }
    if (tail_size == JOURNAL_MARK_SIZE) return JournalState::COMMITTING;
    if (memcmp(tail, mark, sizeof mark) != 0 || tail_size > 2 * JOURNAL_MARK_SIZE) {
        *problem = "the journal's size";
        return JournalState::INVALID;
    }
    const uint8_t* after = tail + JOURNAL_MARK_SIZE;
    size_t after_size = tail_size - JOURNAL_MARK_SIZE;
    if (after_size == JOURNAL_MARK_SIZE && memcmp(after, unknown, sizeof unknown) == 0)
        return JournalState::UNKNOWN;
    // An "unknown" mark that did not reach the disk: the node directory tells as after any
    // committing move.
    for (size_t i = 0; i < after_size; i++)
        if (after[i] != 0 && after[i] != unknown[i]) {
            *problem = "the journal's size";
            return JournalState::INVALID;
        }
    return JournalState::COMMITTING;
}

} // namespace

JournalState journal_parse(const uint8_t* in, size_t size, Move* m, const char** problem,
                           JournalState* as_read) {
    if (as_read) *as_read = JournalState::INVALID;
    *problem = nullptr;
    if (size == 0) return JournalState::EMPTY;
    // Written into an empty journal and flushed before anything else of the move: a record that
    // did not reach the disk whole means nothing else did either.
    bool whole = size >= JOURNAL_RECORD_SIZE && memcmp(in, "FWJ2", 4) == 0 &&
                 get_le(in + SUM_AT, 4) == fnv1a(in, SUM_AT);
    if (!whole && size <= JOURNAL_RECORD_SIZE) return JournalState::TORN;
    m->kind = in[4];
    m->node = in[5];
    m->old_length = in[6];
    m->number = (uint32_t)get_le(in + NUMBER_AT, 4);
    m->change = Credits::get(in + CHANGE_AT);
    m->offset = (int64_t)get_le(in + OFFSET_AT, 8);
    m->old_size = (int32_t)(uint32_t)get_le(in + OLD_SIZE_AT, 4);
    m->caller = (int16_t)(uint16_t)get_le(in + CALLER_AT, 2);
    m->ledger_ino = get_le(in + INO_AT, 8);
    m->ledger_birth = get_le(in + BIRTH_AT, 8);
    memcpy(m->node_path, in + PATH_AT, sizeof m->node_path);
    m->node_path[sizeof m->node_path - 1] = 0;
    memcpy(m->old_bytes, in + OLD_AT, BANK_RECORD_SIZE);
    memcpy(m->new_bytes, in + NEW_AT, BANK_RECORD_SIZE);
    // Something follows a record that fails its checks: the record was flushed whole before
    // anything was appended, so this is no torn write but a damaged or foreign journal.
    if (!whole) {
        // What it says, for the sysop: its fields as they pass their checks, and what follows.
        const char* unused;
        if (as_read && check_fields(*m, in) == nullptr) *as_read = parse_tail(in, size, m, &unused);
        *problem = size >= 4 && memcmp(in, "FWJ", 3) == 0 && in[3] != '2'
                       ? "its record is of another version"
                       : "its record's checksum, beside what follows it";
        return JournalState::INVALID;
    }
    if ((*problem = check_fields(*m, in)) != nullptr) return JournalState::INVALID;
    return parse_tail(in, size, m, problem);
}
RecordState record_state(const Move& m, int64_t size, const uint8_t* at, size_t got) {
    bool is_new = got == BANK_RECORD_SIZE && memcmp(at, m.new_bytes, BANK_RECORD_SIZE) == 0;
    if (m.old_length == BANK_RECORD_SIZE) {
        if (is_new) return RecordState::NEW;
        if (got == BANK_RECORD_SIZE && memcmp(at, m.old_bytes, BANK_RECORD_SIZE) == 0)
            return RecordState::OLD;
        return RecordState::OTHER;
    }
    // An append: the new record ends the file, or the file is as it was, or the undo has cut it
    // back to the record boundary and not yet put the tail back.
    if (is_new && size == m.offset + BANK_RECORD_SIZE) return RecordState::NEW;
    if (size == m.old_size && got == m.old_length && memcmp(at, m.old_bytes, got) == 0)
        return RecordState::OLD;
    if (size == m.offset) return RecordState::HALF_UNDONE;
    return RecordState::OTHER;
}

namespace {

const char* kind_text(const OwnStat& st) {
    switch (st.kind) {
    case 2:
        return "a directory";
    case 3:
        return "a symbolic link";
    case 4:
        return "a FIFO";
    default:
        return "not a regular file";
    }
}

// The change file and the marker both there (regular files): the pair the door leaves before its
// rename, exactly, or something else.
MoveFiles pair_state(const Move& m, const OwnStat& c, const OwnStat& k, const char* cpath,
                     const char* marker, char* found, size_t found_size) {
    // A link made since the mark (a second name for the marker, made after the host removed
    // MODUSER.DAT, looks like the pair) changes the inode's change time.
    if (c.ino == k.ino && c.nlink == 2 && m.change_ctime != 0 && c.ctime != m.change_ctime) {
        snprintf(found, found_size,
                 "%s and its marker were changed or linked again since the commit mark "
                 "(their change time is not the one the mark holds)",
                 cpath);
        return MoveFiles::ODD;
    }
    if (c.ino != k.ino) {
        snprintf(found, found_size, "%s is another file than its marker %s", cpath, marker);
        return MoveFiles::ODD;
    }
    if (c.nlink != 2) {
        snprintf(found, found_size, "%s has %u links where the door leaves 2", cpath,
                 (unsigned)c.nlink);
        return MoveFiles::ODD;
    }
    return MoveFiles::NOT_RENAMED;
}

// Reads the node directory under the move's exact names and tells which of the door's states it
// is in. Only exact matches of those states count; *found says what is there otherwise.
MoveFiles look_at_files(const Move& m, bool* unreadable, char* found, size_t found_size) {
    char change[16], marker[16];
    move_change_name(m, change, sizeof change);
    move_marker_name(m, marker, sizeof marker);
    // As messages name them.
    char dir[80], cpath[80], kpath[80];
    shown_path(m.node_path, "", dir, sizeof dir);
    shown_path(m.node_path, change, cpath, sizeof cpath);
    shown_path(m.node_path, marker, kpath, sizeof kpath);
    OwnStat c, k, h;
    bool read_change = own_stat(m.node_path, change, &c).ok();
    bool read_marker = own_stat(m.node_path, marker, &k).ok();
    bool read_host = own_stat(m.node_path, CHANGE_FILE, &h).ok();
    *unreadable = !read_change || !read_marker || !read_host;
    if (*unreadable) return MoveFiles::ODD;
    if (c.kind > 1) {
        snprintf(found, found_size, "%s is %s, not the door's change file", cpath, kind_text(c));
        return MoveFiles::ODD;
    }
    if (k.kind > 1) {
        snprintf(found, found_size, "%s is %s, not the door's marker", kpath, kind_text(k));
        return MoveFiles::ODD;
    }
    if (k.kind == 0) {
        if (c.kind == 1)
            snprintf(found, found_size, "%s is there without its marker %s", cpath, marker);
        else
            snprintf(found, found_size,
                     "%s holds no %s: it is not the directory the move was made in "
                     "(made again, restored, or another machine's?)",
                     dir, marker);
        return c.kind == 1 ? MoveFiles::ODD : MoveFiles::NO_MARKER;
    }
    if (c.kind == 1) return pair_state(m, c, k, cpath, marker, found, found_size);
    // The change file's name is gone: renamed, or removed by somebody.
    if (h.kind == 1 && h.ino == k.ino && k.nlink == 2) return MoveFiles::RENAMED;
    if (k.nlink == 1) {
        snprintf(found, found_size,
                 "%s is gone and its marker stands alone: the host applied the move's %s "
                 "and removed it (finished), or the change file was removed before its rename "
                 "(never happened); the host's records tell",
                 cpath, CHANGE_FILE);
        return MoveFiles::MARKER_ONLY;
    }
    snprintf(found, found_size, "%s has %u links, and no %s of the node directory is it", kpath,
             (unsigned)k.nlink, CHANGE_FILE);
    return MoveFiles::ODD;
}

} // namespace

namespace {

// Reads and parses the journal into p. false when that decides the plan: nothing pending (empty,
// torn), or a journal that cannot be read or fails its checks outright.
bool read_journal(int journal_fd, int64_t journal_size, SettlePlan* p, const char** problem,
                  JournalState* as_read) {
    int64_t said = journal_size;
    if (said < 0) {
        int32_t size = -1;
        if (!file_size(journal_fd, &size)) return pending(p, "%s cannot be read", JOURNAL_FILE);
        said = size;
    }
    uint8_t bytes[JOURNAL_RECORD_SIZE + 2 * JOURNAL_MARK_SIZE];
    if (said == 0) return false;
    // What the file holds is what a read finds, to its end: a network client's idea of the size
    // may lag behind the server's (the journal has no lock of its own), the bytes do not.
    size_t got = 0;
    if (!read_upto(journal_fd, 0, bytes, sizeof bytes, &got))
        return pending(p, "%s cannot be read", JOURNAL_FILE);
    int64_t read = (int64_t)got;
    int32_t size = read == (int64_t)sizeof bytes && said > read ? INT32_MAX : (int32_t)read;
    if (size == 0) return false;
    *as_read = JournalState::INVALID;
    p->state = journal_parse(bytes, (size_t)size, &p->m, problem, as_read);
    if (p->state == JournalState::EMPTY || p->state == JournalState::TORN) return false;
    if (p->state == JournalState::INVALID && *as_read == JournalState::INVALID)
        return pending(p, "%s fails its check (%s)", JOURNAL_FILE, *problem);
    return true;
}

// Whether the journal names this ledger and a node directory, and what that directory holds
// under the move's names when it is marked. false, the plan left pending, when one cannot be read.
bool look_at_board(int ledger_fd, SettlePlan* p, bool marked) {
    const Move& m = p->m;
    FileIdentity ledger;
    if (!file_identity(ledger_fd, &ledger)) return pending(p, "%s cannot be read", BANK_FILE);
    p->same_ledger = ledger.ino == m.ledger_ino &&
                     (ledger.birth == 0 || m.ledger_birth == 0 || ledger.birth == m.ledger_birth);
    // Only a node directory, which the host keeps a drop file in, is ever looked at or changed.
    char drop[64];
    snprintf(drop, sizeof drop, "%sXTRN.DAT", m.node_path);
    p->node_dir_ok = file_exists(drop);
    p->marked = marked;
    if (!marked || !p->node_dir_ok) return true;
    bool unreadable = false;
    p->files = look_at_files(m, &unreadable, p->why, sizeof p->why);
    if (!unreadable) return true;
    char dir[80];
    return pending(p, "%s cannot be read", shown_path(m.node_path, "", dir, sizeof dir));
}

// The words the files disprove, for the sysop.
void sysop_words(SettlePlan* p) {
    const Move& m = p->m;
    p->may_undo = p->may_finish = true;
    if (!p->marked) {
        p->may_finish = false;
        snprintf(p->refuse_finish, sizeof p->refuse_finish,
                 "the journal holds no commit mark: the move never reached its rename, so the "
                 "host never got its %s",
                 CHANGE_FILE);
    } else if (p->node_dir_ok && p->files == MoveFiles::NOT_RENAMED) {
        p->may_finish = false;
        char change[16], path[80];
        move_change_name(m, change, sizeof change);
        snprintf(p->refuse_finish, sizeof p->refuse_finish,
                 "%s is still there with its marker: the rename never happened, so the host "
                 "never got the change",
                 shown_path(m.node_path, change, path, sizeof path));
    } else if (p->node_dir_ok && p->files == MoveFiles::RENAMED) {
        p->may_undo = false;
        p->host_waiting = true;
        char path[80];
        snprintf(p->refuse_undo, sizeof p->refuse_undo,
                 "%s, the move's own (%+ld for the caller), waits for the host: undone, the "
                 "host would still apply it",
                 shown_path(m.node_path, CHANGE_FILE, path, sizeof path), m.change.as_signed());
    }
}

// A journal that fails only its checksum or version: pending, readable for the sysop where the
// ledger and the node directory bear out what it says.
void pending_invalid(int ledger_fd, SettlePlan* p, const char* problem) {
    const Move& m = p->m;
    int64_t ledger_size;
    uint8_t at[BANK_RECORD_SIZE];
    size_t got;
    RecordState rs = read_record_at(ledger_fd, m, &ledger_size, at, &got)
                         ? record_state(m, ledger_size, at, got)
                         : RecordState::OTHER;
    p->readable = p->same_ledger && p->node_dir_ok && rs != RecordState::OTHER;
    pending(p, "%s fails its check (%s)%s", JOURNAL_FILE, problem,
            p->readable ? "; the ledger and the node directory bear out what it says" : "");
}

// A door may act on the journal: it is whole, names this ledger and a node directory, and its
// rename's outcome is not marked unknown. false, the plan left pending, otherwise.
bool door_may_act(SettlePlan* p) {
    if (p->state == JournalState::UNKNOWN)
        return pending(p, "the door that made it could not tell whether its %s was put in place",
                       CHANGE_FILE);
    if (!p->same_ledger)
        return pending(p, "%s was written for another %s (a copy or a restore of the board?)",
                       JOURNAL_FILE, BANK_FILE);
    if (!p->node_dir_ok) {
        char dir[80];
        return pending(p, "%s is not a node directory of this board",
                       shown_path(p->m.node_path, "", dir, sizeof dir));
    }
    if (!p->marked) return true;
    switch (p->files) {
    case MoveFiles::NOT_RENAMED:
        return true;
    case MoveFiles::RENAMED:
        p->committed = true;
        return true;
    default:
        p->action = Settle::PENDING; // p->why says what was found
        return false;
    }
}

// FINISH or UNDO, from what the ledger holds where the move wrote.
void decide(int ledger_fd, SettlePlan* p) {
    const Move& m = p->m;
    RecordState rs = RecordState::OTHER; // set by record_now
    if (p->committed) {
        if (!record_now(ledger_fd, m, p, &rs)) return;
        if (rs != RecordState::NEW) {
            pending(p, "the move was committed, but %s at offset %lld does not hold its result",
                    BANK_FILE, (long long)m.offset);
            return;
        }
        p->action = Settle::FINISH;
        return;
    }
    // Without a commit mark the ledger alone is put back, whatever its record holds now: no
    // door writes it outside the hold, and a power cut may leave the move's bytes half kept or
    // kept as zeros. With the mark the record was flushed whole before it: one that is neither
    // the move's nor what it replaced was changed by another program since.
    if (p->marked) {
        if (!record_now(ledger_fd, m, p, &rs)) return;
        if (rs != RecordState::OLD && rs != RecordState::NEW && rs != RecordState::HALF_UNDONE) {
            pending(p, "%s at offset %lld was changed by another program since", BANK_FILE,
                    (long long)m.offset);
            return;
        }
    }
    p->action = Settle::UNDO;
}

} // namespace

SettlePlan settle_plan(int ledger_fd, int journal_fd, int64_t journal_size) {
    SettlePlan p;
    const char* problem = nullptr;
    JournalState as_read = JournalState::INVALID;
    if (!read_journal(journal_fd, journal_size, &p, &problem, &as_read)) return p;
    // A journal that fails only its checksum or version is never acted on by a door; what it
    // says is worked out for the sysop, who may settle it where the ledger bears it out.
    bool invalid = p.state == JournalState::INVALID;
    bool marked = (invalid ? as_read : p.state) != JournalState::PREPARED;
    if (!look_at_board(ledger_fd, &p, marked)) return p;
    sysop_words(&p);
    if (invalid) {
        pending_invalid(ledger_fd, &p, problem);
        return p;
    }
    if (door_may_act(&p)) decide(ledger_fd, &p);
    return p;
}

bool undo_move(int ledger_fd, int journal_fd, const Move& m, bool restore, bool marked,
               const char** failed_file, bool* restored) {
    if (restored) *restored = !restore;
    // The mark goes first: from then on the move is undone from the ledger alone, whatever the
    // ledger's record or the move's files show after a stop (a restore kept as zeros included).
    if (marked &&
        !(truncate_file(journal_fd, JOURNAL_RECORD_SIZE).ok() && sync_file(journal_fd).ok())) {
        *failed_file = JOURNAL_FILE;
        return false;
    }
    if (restore) {
        int64_t size;
        uint8_t at[BANK_RECORD_SIZE];
        size_t got;
        if (!read_record_at(ledger_fd, m, &size, at, &got) ||
            (record_state(m, size, at, got) != RecordState::OLD && !ledger_restore(ledger_fd, m))) {
            *failed_file = BANK_FILE;
            return false;
        }
    }
    if (restored) *restored = true;
    char change[16], marker[16];
    move_change_name(m, change, sizeof change);
    move_marker_name(m, marker, sizeof marker);
    // A directory under either name is nobody's move file: it stays, and is never taken for one
    // (a move never opens what it did not make, and stray_files passes it by).
    for (const char* name : {change, marker}) {
        OwnStat st;
        if (own_stat(m.node_path, name, &st).ok() && st.kind != OWN_NONE &&
            st.kind != OWN_DIRECTORY) {
            if (!own_remove(m.node_path, name)) {
                *failed_file = m.node_path;
                return false;
            }
        }
    }
    // Flushed, so that no power cut brings them back beside an empty journal. A directory that
    // is not there has nothing to flush.
    File dir;
    Status opened = open_dir(m.node_path, &dir.fd);
    if (opened ? !sync_file(dir.fd) : errno != ENOENT && errno != ENOTDIR) {
        *failed_file = m.node_path;
        return false;
    }
    if (!journal_clear(journal_fd)) {
        *failed_file = JOURNAL_FILE;
        return false;
    }
    return true;
}

bool settle_apply(int ledger_fd, int journal_fd, const SettlePlan& plan, const char** failed_file) {
    const Move& m = plan.m;
    if (plan.action == Settle::UNDO)
        return undo_move(ledger_fd, journal_fd, m, true, plan.marked, failed_file);
    if (!journal_clear(journal_fd)) {
        *failed_file = JOURNAL_FILE;
        return false;
    }
    // A marker that stays (a stop, a power cut) is one that no journal names: the next door
    // removes it (stray_files).
    char marker[16];
    move_marker_name(m, marker, sizeof marker);
    (void)own_remove(m.node_path, marker);
    return true;
}

bool settle_force(int ledger_fd, int journal_fd, const Move& m, bool finish, bool remove_files,
                  const char** failed_file) {
    int64_t size;
    uint8_t at[BANK_RECORD_SIZE];
    size_t got;
    if (!read_record_at(ledger_fd, m, &size, at, &got)) {
        *failed_file = BANK_FILE;
        return false;
    }
    RecordState rs = record_state(m, size, at, got);
    bool ok = true;
    if (finish && rs != RecordState::NEW)
        ok = ledger_put(ledger_fd, m.offset, m.new_bytes, BANK_RECORD_SIZE);
    else if (!finish && rs != RecordState::OLD)
        ok = ledger_restore(ledger_fd, m);
    if (!ok) {
        *failed_file = BANK_FILE;
        return false;
    }
    if (!journal_clear(journal_fd)) {
        *failed_file = JOURNAL_FILE;
        return false;
    }
    if (remove_files) {
        char name[16];
        move_change_name(m, name, sizeof name);
        OwnStat st;
        // Only the door's own: a regular file, never what somebody else put under the name.
        if (own_stat(m.node_path, name, &st).ok() && st.kind == OWN_FILE)
            (void)own_remove(m.node_path, name);
        move_marker_name(m, name, sizeof name);
        if (own_stat(m.node_path, name, &st).ok() && st.kind == OWN_FILE)
            (void)own_remove(m.node_path, name);
    }
    return true;
}

bool is_move_file_name(const char* name) {
    if (strlen(name) != 12 || name[0] != 'F' || name[1] != 'W' || name[8] != '.') return false;
    for (int i = 2; i < 8; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'A' && name[i] <= 'F')))
            return false;
    return strcmp(name + 9, "NEW") == 0 || strcmp(name + 9, "MRK") == 0;
}

namespace {

struct Listing {
    char names[16][16];
    int count = 0;
    bool more = false; // more move files than names holds
    const char* blind = nullptr;
    char blind_found[64] = "";
};

bool list_move_files(const char* name, void* context) {
    Listing* l = static_cast<Listing*>(context);
    if (l->blind && !l->blind_found[0] && same_text_blind(name, l->blind))
        snprintf(l->blind_found, sizeof l->blind_found, "%s", name);
    if (!is_move_file_name(name)) return true;
    if (l->count == 16) {
        l->more = true;
        return true;
    }
    snprintf(l->names[l->count++], 16, "%s", name);
    return true;
}

// A change file the door left for a withdrawal of nothing: "0", or nothing yet (created, its
// write lost or kept as a zero byte by a power cut before its flush). A move of credits has its
// record flushed in the journal before its change file is made, and no undo empties the journal
// while the file stays.
bool holds_zero(const char* node_path, const char* name) {
    char path[80];
    snprintf(path, sizeof path, "%s%s", node_path, name);
    File f;
    if (!nopen(path, OPEN_READ, &f.fd)) return false;
    uint8_t text[4];
    size_t got = 0;
    // Bytes that could not be read say nothing: such a file is never taken for a settled one.
    if (!read_at(f.fd, 0, text, sizeof text, &got)) return false;
    return got == 0 || (got == 1 && (text[0] == '0' || text[0] == 0)); // 0 kept as a zero byte
}

} // namespace

// A directory that is not there holds nothing: what the move then makes in it fails on its own.
bool listed(const char* node_path, Listing* l) {
    errno = 0;
    if (list_dir(*node_path ? node_path : ".", list_move_files, l)) return true;
    return errno == ENOENT || errno == ENOTDIR;
}

int host_file_present(const char* node_path, char* found, size_t found_size) {
    Listing l;
    l.blind = CHANGE_FILE;
    if (!listed(node_path, &l)) return -1;
    if (found) snprintf(found, found_size, "%s", l.blind_found);
    return l.blind_found[0] ? 1 : 0;
}

int stray_files(const char* node_path, bool remove, char* why, size_t why_size) {
    Listing l;
    if (!listed(node_path, &l)) return -1;
    OwnStat host;
    if (!own_stat(node_path, CHANGE_FILE, &host)) return -1;
    int unexplained = 0;
    for (int i = 0; i < l.count; i++) {
        const char* name = l.names[i];
        bool marker = strcmp(name + 9, "MRK") == 0;
        char other[16];
        snprintf(other, sizeof other, "%.9s%s", name, marker ? "NEW" : "MRK");
        OwnStat st, pair;
        if (!own_stat(node_path, name, &st) || !own_stat(node_path, other, &pair)) return -1;
        bool has_pair = pair.kind != OWN_NONE;
        if (st.kind == OWN_NONE) continue; // removed with its pair already
        // Only regular files are the door's: anything else under such a name is never taken for
        // a move's file (a move that gets its number cannot make its own and is refused).
        if (st.kind != 1) continue;
        bool settled = false;
        if (!has_pair && marker)
            settled = st.nlink == 1 || (st.nlink == 2 && host.kind == 1 && host.ino == st.ino);
        else if (!has_pair && !marker)
            settled = st.nlink == 1 && holds_zero(node_path, name);
        if (settled) {
            if (remove) (void)own_remove(node_path, name); // the next look tries again
            continue;
        }
        if (unexplained++ == 0) {
            char path[80];
            snprintf(why, why_size,
                     "%s belongs to no pending move (was %s removed or emptied while a "
                     "stopped move's files stayed?)",
                     shown_path(node_path, name, path, sizeof path), JOURNAL_FILE);
        }
    }
    if (l.more && unexplained == 0)
        snprintf(why, why_size, "%s holds more move files than a door looks at", node_path);
    return unexplained > 0 || l.more ? 1 : 0;
}

namespace {

// The board's other node directories, as hosts lay a board out: the directories beside this
// node's that hold a drop file (settle looks for them the same way).
struct Siblings {
    const char* own; // this node's directory, looked at already
    char parent[80]; // with its closing separator, or "" for the working directory
    char separator;  // the one the node path ends in
    int looked = 0;  // entries looked at, at most MAX_SIBLINGS
    int found = 0;   // 1 once one holds unexplained move files
    char* why;
    size_t why_size;
};
constexpr int MAX_SIBLINGS = 1024;

bool look_at_sibling(const char* name, void* context) {
    Siblings* s = static_cast<Siblings*>(context);
    if (++s->looked > MAX_SIBLINGS) return false;
    char dir[80];
    int n = snprintf(dir, sizeof dir, "%s%s%c", s->parent, name, s->separator);
    if (n < 0 || (size_t)n >= sizeof dir || strcmp(dir, s->own) == 0) return true;
    OwnStat drop;
    if (!own_stat(dir, "XTRN.DAT", &drop) || drop.kind != OWN_FILE) return true;
    // A node directory that cannot be read cannot hold a move of its own door either: that
    // door's moves fail there.
    if (stray_files(dir, false, s->why, s->why_size) == 1) {
        s->found = 1;
        return false;
    }
    return true;
}

} // namespace

int board_stray_files(const char* node_path, char* why, size_t why_size) {
    int r = stray_files(node_path, false, why, why_size);
    if (r != 0) return r;
    Siblings s{node_path, "", '\\', 0, 0, why, why_size};
    size_t len = strlen(node_path);
    if (len == 0 || len >= sizeof s.parent) return 0;
    s.separator = node_path[len - 1] == '/' ? '/' : '\\';
    snprintf(s.parent, sizeof s.parent, "%s", node_path);
    while (len > 0 && (s.parent[len - 1] == '\\' || s.parent[len - 1] == '/'))
        s.parent[--len] = 0;
    size_t cut = len;
    while (cut > 0 && s.parent[cut - 1] != '\\' && s.parent[cut - 1] != '/')
        cut--;
    const char* last = s.parent + cut;
    // "." or ".." says nothing of where the other nodes are.
    if (len == 0 || strcmp(last, ".") == 0 || strcmp(last, "..") == 0) return 0;
    s.parent[cut] = 0;
    (void)list_dir(cut ? s.parent : ".", look_at_sibling, &s); // what was listed was looked at
    return s.found;
}

bool remove_stray_files(const char* node_path) {
    Listing l;
    if (!list_dir(*node_path ? node_path : ".", list_move_files, &l)) return false;
    bool ok = true;
    for (int i = 0; i < l.count; i++) {
        OwnStat st;
        if (own_stat(node_path, l.names[i], &st).ok() && st.kind == OWN_FILE &&
            !own_remove(node_path, l.names[i]))
            ok = false;
    }
    File dir;
    Status opened = open_dir(node_path, &dir.fd);
    return ok && !l.more && opened.ok() && sync_file(dir.fd).ok();
}

long move_credits(const Move& m) {
    return m.kind == MOVE_DEPOSIT ? -(long)m.change : (long)m.change;
}

const char* move_name(uint8_t kind) {
    return kind == MOVE_DEPOSIT ? "deposit" : "withdrawal";
}

bool journal_clear(int fd) {
    return truncate_file(fd, 0).ok() && sync_file(fd).ok();
}
