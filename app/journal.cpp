// The journal's record, its checks, and the settling of a stopped move. bank.cpp gives the
// protocol; this file only reads what a stopped move left and finishes what it began.
#include "journal.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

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
    int64_t base = whole && same_user_name(before.uname, now.uname) ? before.credits : 0;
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

bool ledger_restore(int fd, const Move& m) {
    if (m.old_length < BANK_RECORD_SIZE) {
        // Cut first, then put the old tail back: a stop between the two leaves the ledger at the
        // record boundary, which record_state knows as an undo half done.
        if (!truncate_file(fd, m.offset)) return false;
        if (m.old_length > 0 && write_at(fd, m.offset, m.old_bytes, m.old_length) != m.old_length)
            return false;
        return sync_file(fd);
    }
    return ledger_put(fd, m.offset, m.old_bytes, BANK_RECORD_SIZE);
}

namespace {

// Removes the move's change file and then its marker, by their exact names. Only once the
// journal is empty: a pending journal whose files are gone would read as committed.
void remove_move_files(const Move& m) {
    char name[16];
    move_change_name(m, name, sizeof name);
    own_remove(m.node_path, name);
    move_marker_name(m, name, sizeof name);
    own_remove(m.node_path, name);
}

bool read_record_at(int fd, const Move& m, int64_t* size, uint8_t at[BANK_RECORD_SIZE],
                    size_t* got) {
    FileIdentity id;
    if (!file_identity(fd, &id)) return false;
    *size = id.size;
    *got = 0;
    if (m.offset >= id.size) return true;
    size_t want = id.size - m.offset < BANK_RECORD_SIZE ? (size_t)(id.size - m.offset)
                                                        : (size_t)BANK_RECORD_SIZE;
    *got = read_at(fd, m.offset, at, want);
    return *got == want;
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
    put_le(out + CHANGE_AT, (uint32_t)m.change, 4);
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
    memcpy(out, "FWC2", 4);
    put_le(out + 4, m.number, 4);
}

void journal_encode_unknown(const Move& m, uint8_t out[JOURNAL_MARK_SIZE]) {
    memcpy(out, "FWU2", 4);
    put_le(out + 4, m.number, 4);
}

JournalState journal_parse(const uint8_t* in, size_t size, Move* m, const char** problem) {
    *problem = nullptr;
    if (size == 0) return JournalState::EMPTY;
    // Written into an empty journal and flushed before anything else of the move: a record that
    // did not reach the disk whole means nothing else did either.
    if (size < JOURNAL_RECORD_SIZE || memcmp(in, "FWJ2", 4) != 0 ||
        get_le(in + SUM_AT, 4) != fnv1a(in, SUM_AT))
        return JournalState::TORN;
    m->kind = in[4];
    m->node = in[5];
    m->old_length = in[6];
    m->number = (uint32_t)get_le(in + NUMBER_AT, 4);
    m->change = (int32_t)(uint32_t)get_le(in + CHANGE_AT, 4);
    m->offset = (int64_t)get_le(in + OFFSET_AT, 8);
    m->old_size = (int32_t)(uint32_t)get_le(in + OLD_SIZE_AT, 4);
    m->caller = (int16_t)(uint16_t)get_le(in + CALLER_AT, 2);
    m->ledger_ino = get_le(in + INO_AT, 8);
    m->ledger_birth = get_le(in + BIRTH_AT, 8);
    memcpy(m->node_path, in + PATH_AT, sizeof m->node_path);
    m->node_path[sizeof m->node_path - 1] = 0;
    memcpy(m->old_bytes, in + OLD_AT, BANK_RECORD_SIZE);
    memcpy(m->new_bytes, in + NEW_AT, BANK_RECORD_SIZE);
    if ((*problem = check_fields(*m, in)) != nullptr) return JournalState::INVALID;
    if (size == JOURNAL_RECORD_SIZE) return JournalState::PREPARED;
    uint8_t mark[JOURNAL_MARK_SIZE];
    journal_encode_mark(*m, mark);
    if (size == JOURNAL_RECORD_SIZE + JOURNAL_MARK_SIZE &&
        memcmp(in + JOURNAL_RECORD_SIZE, mark, sizeof mark) == 0)
        return JournalState::COMMITTING;
    // The mark is flushed before the rename: one that is not whole was never followed by it.
    if (size < JOURNAL_RECORD_SIZE + JOURNAL_MARK_SIZE) return JournalState::PREPARED;
    uint8_t unknown[JOURNAL_MARK_SIZE];
    journal_encode_unknown(*m, unknown);
    if (size == JOURNAL_RECORD_SIZE + 2 * JOURNAL_MARK_SIZE &&
        memcmp(in + JOURNAL_RECORD_SIZE, mark, sizeof mark) == 0 &&
        memcmp(in + JOURNAL_RECORD_SIZE + JOURNAL_MARK_SIZE, unknown, sizeof unknown) == 0)
        return JournalState::UNKNOWN;
    *problem = "the journal's size";
    return JournalState::INVALID;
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

SettlePlan settle_plan(int ledger_fd, int journal_fd, int64_t journal_size) {
    SettlePlan p;
    int64_t said = journal_size < 0 ? file_size(journal_fd) : journal_size;
    uint8_t bytes[JOURNAL_RECORD_SIZE + 2 * JOURNAL_MARK_SIZE];
    if (said < 0) {
        pending(&p, "%s cannot be read", JOURNAL_FILE);
        return p;
    }
    if (said == 0) return p;
    // What the file holds is what a read finds, to its end: a network client's idea of the size
    // may lag behind the server's (the journal has no lock of its own), the bytes do not.
    int64_t read = read_upto(journal_fd, 0, bytes, sizeof bytes);
    if (read < 0) {
        pending(&p, "%s cannot be read", JOURNAL_FILE);
        return p;
    }
    int32_t size = read == (int64_t)sizeof bytes && said > read ? INT32_MAX : (int32_t)read;
    if (size == 0) return p;
    const char* problem;
    p.state = journal_parse(bytes, (size_t)size, &p.m, &problem);
    if (p.state == JournalState::EMPTY || p.state == JournalState::TORN) return p;
    if (p.state == JournalState::INVALID) {
        pending(&p, "%s fails its check (%s)", JOURNAL_FILE, problem);
        return p;
    }
    if (p.state == JournalState::UNKNOWN) {
        pending(&p, "the door that made it could not tell whether its %s was put in place",
                CHANGE_FILE);
        return p;
    }
    const Move& m = p.m;
    FileIdentity ledger;
    if (!file_identity(ledger_fd, &ledger)) {
        pending(&p, "%s cannot be read", BANK_FILE);
        return p;
    }
    if (ledger.ino != m.ledger_ino ||
        (ledger.birth != 0 && m.ledger_birth != 0 && ledger.birth != m.ledger_birth)) {
        pending(&p, "%s was written for another %s (a copy or a restore of the board?)",
                JOURNAL_FILE, BANK_FILE);
        return p;
    }
    // Only a node directory, which the host keeps a drop file in, is ever looked at or changed.
    char drop[64];
    snprintf(drop, sizeof drop, "%sXTRN.DAT", m.node_path);
    char node_dir[80]; // as messages name it
    shown_path(m.node_path, "", node_dir, sizeof node_dir);
    if (!file_exists(drop)) {
        pending(&p, "%s is not a node directory of this board", node_dir);
        return p;
    }
    int64_t ledger_size;
    uint8_t at[BANK_RECORD_SIZE];
    size_t got;
    if (!read_record_at(ledger_fd, m, &ledger_size, at, &got)) {
        pending(&p, "%s cannot be read", BANK_FILE);
        return p;
    }
    RecordState rs = record_state(m, ledger_size, at, got);
    if (p.state == JournalState::COMMITTING) {
        char marker[16], change[16];
        move_marker_name(m, marker, sizeof marker);
        move_change_name(m, change, sizeof change);
        uint64_t marker_ino = 0, change_ino = 0;
        int has_marker = own_lookup(m.node_path, marker, &marker_ino);
        int has_change = has_marker == 1 ? own_lookup(m.node_path, change, &change_ino) : 0;
        if (has_marker < 0 || has_change < 0) {
            pending(&p, "%s cannot be read", node_dir);
            return p;
        }
        if (has_marker != 1) {
            pending(&p,
                    "%s holds no %s: it is not the directory the move was made in "
                    "(made again, restored, or another machine's?)",
                    node_dir, marker);
            return p;
        }
        if (has_change == 1 && change_ino != marker_ino) {
            char path[80];
            pending(&p, "%s is not the move's own file",
                    shown_path(m.node_path, change, path, sizeof path));
            return p;
        }
        p.committed = has_change == 0;
    }
    if (p.committed) {
        if (rs != RecordState::NEW) {
            pending(&p, "the move was committed, but %s at offset %lld does not hold its result",
                    BANK_FILE, (long long)m.offset);
            return p;
        }
        p.action = Settle::FINISH;
        return p;
    }
    if (rs == RecordState::OTHER) {
        pending(&p, "%s at offset %lld was changed by another program since", BANK_FILE,
                (long long)m.offset);
        return p;
    }
    p.action = Settle::UNDO;
    return p;
}

bool settle_apply(int ledger_fd, int journal_fd, const SettlePlan& plan, const char** failed_file) {
    const Move& m = plan.m;
    if (plan.action == Settle::UNDO) {
        int64_t size;
        uint8_t at[BANK_RECORD_SIZE];
        size_t got;
        if (!read_record_at(ledger_fd, m, &size, at, &got)) {
            *failed_file = BANK_FILE;
            return false;
        }
        if (record_state(m, size, at, got) != RecordState::OLD && !ledger_restore(ledger_fd, m)) {
            *failed_file = BANK_FILE;
            return false;
        }
    }
    if (!journal_clear(journal_fd)) {
        *failed_file = JOURNAL_FILE;
        return false;
    }
    remove_move_files(m);
    return true;
}

bool settle_force(int ledger_fd, int journal_fd, const Move& m, bool finish,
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
    remove_move_files(m);
    return true;
}

long move_credits(const Move& m) {
    return m.kind == MOVE_DEPOSIT ? -(long)m.change : (long)m.change;
}

const char* move_name(uint8_t kind) {
    return kind == MOVE_DEPOSIT ? "deposit" : "withdrawal";
}

bool ledger_put(int fd, int64_t offset, const uint8_t* bytes, size_t count) {
    return write_at(fd, offset, bytes, count) == count && sync_file(fd);
}

bool journal_clear(int fd) {
    return truncate_file(fd, 0) && sync_file(fd);
}
