// The recovery record of a credit move, and how a stopped move is settled. Shared by the door and
// the sysop's settle command; move.cpp explains the protocol these steps belong to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app.h"

constexpr const char* JOURNAL_FILE = "FENWOLD.JNL";
constexpr const char* CHANGE_FILE = "MODUSER.DAT";

enum MoveKind : uint8_t { MOVE_DEPOSIT = 1, MOVE_WITHDRAWAL = 2 };

// One credit move as the journal keeps it.
struct Move {
    uint32_t number = 0; // picked at random; its low 24 bits name the move's files
    uint8_t kind = 0;
    uint8_t node = 0;
    uint8_t old_length = 0;  // bytes at offset before the move: 32, or a partial tail (append)
    int16_t caller = 0;      // the user number of the caller whose credits MODUSER.DAT changes
    char node_path[45] = ""; // as the moving door saw it, with its closing backslash
    int64_t offset = 0;      // of the ledger record
    int32_t old_size = 0;    // of the ledger before the move
    Credits change;          // what MODUSER.DAT tells the host
    uint64_t ledger_ino = 0; // which ledger: a copy of the board has another
    uint64_t ledger_birth = 0;
    // The change file's inode change time when the commit mark was written (in the mark, not
    // the record): a link made to it since, by anybody, changes it.
    uint64_t change_ctime = 0;
    uint8_t old_bytes[BANK_RECORD_SIZE]{};
    uint8_t new_bytes[BANK_RECORD_SIZE]{};
};

// The move's number as its files' names have it.
void move_file_name(const Move& m, const char* ext, char* out, size_t size);
inline void move_change_name(const Move& m, char* out, size_t size) {
    move_file_name(m, "NEW", out, size);
}
inline void move_marker_name(const Move& m, char* out, size_t size) {
    move_file_name(m, "MRK", out, size);
}

// The move as a record of JOURNAL_RECORD_SIZE bytes, and the commit mark appended after it.
constexpr size_t JOURNAL_RECORD_SIZE = 168;
constexpr size_t JOURNAL_MARK_SIZE = 16;
void journal_encode(const Move& m, uint8_t out[JOURNAL_RECORD_SIZE]);
void journal_encode_mark(const Move& m, uint8_t out[JOURNAL_MARK_SIZE]);
// Appended after the commit mark when the door cannot tell whether its rename happened.
void journal_encode_unknown(const Move& m, uint8_t out[JOURNAL_MARK_SIZE]);

enum class JournalState {
    EMPTY,      // no move pending
    TORN,       // a record whose writing was stopped: no move had touched anything yet
    PREPARED,   // a move that never reached its rename
    COMMITTING, // a move whose rename may have happened
    UNKNOWN,    // a move whose rename was reported failed with its outcome unknown
    INVALID,    // a whole record whose fields fail a check: left for the sysop
};
// Reads size bytes of a journal. For INVALID, *problem names what failed; *as_read, when given,
// what the journal says where only its checksum or version fails and its fields pass.
JournalState journal_parse(const uint8_t* bytes, size_t size, Move* m, const char** problem,
                           JournalState* as_read = nullptr);

// What the ledger holds where the move wrote.
enum class RecordState {
    OLD,         // as before the move
    NEW,         // as the move left it
    HALF_UNDONE, // an append whose undo was stopped after the cut and before the tail went back
    OTHER,       // anything else: another program changed it
};
RecordState record_state(const Move& m, int64_t ledger_size, const uint8_t* at, size_t got);

// What the node directory holds under a committing move's names, read exactly: the door leaves
// the change file and the marker as two names of one inode (2 links) until the rename, then
// MODUSER.DAT and the marker (2 links) until the host removes MODUSER.DAT.
enum class MoveFiles {
    NOT_RENAMED, // the change file and its marker, one inode with two links
    RENAMED,     // MODUSER.DAT and the marker, one inode with two links: the host has it to do
    MARKER_ONLY, // the marker alone, one link: the host applied and removed MODUSER.DAT, or the
                 // change file was removed by somebody else; the files cannot tell which
    NO_MARKER,   // not the directory the move was made in
    ODD,         // anything else under the move's names: not the door's own files
};

// What settling a pending move does, or why it cannot.
enum class Settle { NOTHING, UNDO, FINISH, PENDING };
struct SettlePlan {
    Settle action = Settle::NOTHING;
    JournalState state = JournalState::EMPTY;
    Move m;
    bool committed = false;    // the rename happened: the host has paid or charged
    bool host_waiting = false; // the move's MODUSER.DAT is there for the host to apply
    bool same_ledger = false;  // the journal names this very ledger
    bool node_dir_ok = false;  // its node path is a node directory (it holds a drop file)
    bool marked = false;       // it holds a commit mark: the rename may have happened
    // INVALID only for its checksum or version, its fields passing their checks and the ledger
    // record holding what it says: the sysop may settle it by --undo or --finish all the same.
    bool readable = false;
    // The sysop's words the files do not disprove (PENDING).
    bool may_undo = false, may_finish = false;
    MoveFiles files = MoveFiles::NO_MARKER; // COMMITTING and UNKNOWN only
    char why[320] = "";                     // PENDING: why the files cannot tell
    char refuse_undo[200] = "";             // why --undo is disproved, when it is
    char refuse_finish[200] = "";           // why --finish is disproved, when it is
};

// Reads the journal and the ledger (both held by the caller) and the move's node directory,
// and decides. An I/O failure reading them gives PENDING with its reason.
// journal_size is the journal's size when the caller knows it from its open, else -1.
SettlePlan settle_plan(int ledger_fd, int journal_fd, int64_t journal_size = -1);

// Carries out UNDO or FINISH. UNDO: the record put back, the commit mark dropped, the move's own
// files removed and the node directory flushed, then the journal emptied. FINISH: the journal
// emptied, then the marker removed. Every step can be stopped and taken up again by the next
// door. false when a write or flush failed; *failed_file names the file.
bool settle_apply(int ledger_fd, int journal_fd, const SettlePlan& plan, const char** failed_file);

// The sysop's word: the ledger record put to its state before (undo) or after (finish) the
// move, whatever it holds now, then the journal emptied. The move's files are removed only when
// remove_files (the node directory is the board's and the journal names this ledger).
bool settle_force(int ledger_fd, int journal_fd, const Move& m, bool finish, bool remove_files,
                  const char** failed_file);

// An undo before the rename, or of a move proven not renamed: the record back when restore, the
// commit mark dropped when the journal has one, the move's files removed and their directory
// flushed, and only then the journal emptied. A stop anywhere leaves a journal without a commit
// mark, which the next door undoes the same way.
// *restored, when given, tells whether the ledger was as before the move when it stopped.
bool undo_move(int ledger_fd, int journal_fd, const Move& m, bool restore, bool marked,
               const char** failed_file, bool* restored = nullptr);

// Move files in a node directory that no pending journal explains (call with the journal empty
// and the ledger held). Those a settled move leaves are removed (when remove): a lone marker of
// one link, a marker sharing MODUSER.DAT's inode, a lone change file of one link holding "0" or
// less (a withdrawal of nothing). Returns 0 when nothing else is there, 1 with *why naming what is
// (a stopped move whose journal is gone: the bank waits for the sysop), -1 when the directory
// cannot be read. With look, the listing goes through look->dir_fd when that is open (a
// descriptor of node_path from open_dir, not read yet) and tells whether MODUSER.DAT is there in
// any letter case, so that a move need not list the directory again.
struct NodeDirLook {
    int dir_fd = -1;          // in: the directory, opened by the caller, or -1 (listed by name)
    int host_file = -1;       // out: as host_file_present returns; -1 also when not looked at
    char host_found[16] = ""; // out: its name as the directory has it
};
int stray_files(const char* node_path, bool remove, char* why, size_t why_size,
                NodeDirLook* look = nullptr);
// The same for this node's directory and then the board's other node directories (those beside
// it holding a drop file), removing nothing: 1 with *why when one holds move files no journal
// explains, 0 when none does (a directory that cannot be read is passed by), -1 when this node's
// own cannot be read.
int board_stray_files(const char* node_path, char* why, size_t why_size);
// Removes every move file of the directory (the sysop's word); false when one stays.
bool remove_stray_files(const char* node_path);
// MODUSER.DAT in any letter case: 1 there (its name, as the directory has it, in found), 0 not,
// -1 cannot be told.
int host_file_present(const char* node_path, char* found, size_t found_size);
// A name the door gives a move file: FW, six upper-case hexadecimal digits, .NEW or .MRK.
bool is_move_file_name(const char* name);

// Puts back what the move replaced, restartably (ledger_put_back). Flushed.
bool ledger_restore(int fd, const Move& m);

// Credits the move takes from the caller (deposit: the amount; withdrawal: the payout).
long move_credits(const Move& m);
const char* move_name(uint8_t kind);
// The journal emptied and flushed.
bool journal_clear(int fd);
