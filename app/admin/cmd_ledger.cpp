// ledger: the bank as the sysop reads it. Every record, the credits they hold in all, and what
// the door would make of records that no longer fit the user directory.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "admin.h"

using namespace dkit;

namespace {

// The 2048 records and 100 warnings told here are plain text: change them together with
// LEDGER_BLOCK_RECORDS and WARNINGS_SHOWN.
const char HELP[] =
    "usage: fenwold-admin ledger BOARD [--node DIR]...\n"
    "Lists the bank ledger door/FENWOLD.DAT: each record's number, the user number and name\n"
    "it belongs to and the credits parked there, then the total. Warns about records the\n"
    "door would not pay out: a user number that is not in the user directory or was deleted,\n"
    "a name that no longer matches the directory (compared without regard to letter case,\n"
    "as the door compares), a later record for a user number that already has one, and a\n"
    "partial record at the end of the file; past the first 100 warnings the rest are only\n"
    "counted. The ledger is read in blocks of 2048 records, each while no door writes it,\n"
    "so that no door waits on the listing longer than on another door; should a door write\n"
    "between two blocks, the listing says so. A ledger of 2 GiB or more, which every door\n"
    "refuses as larger than the bank can hold, is refused here too.\n"
    "A credit move that a stopped door left pending in door/FENWOLD.JNL is shown after the\n"
    "records: who, how much, which node directory, and what the next door will do with it\n"
    "(see fenwold-admin settle).\n"
    "BOARD is a board made by fenwold-host create, or the door directory of any board (where\n"
    "FENWOLD.DAT is); the user directory is then the one the drop file of a node directory\n"
    "names (those beside it that hold one, or given with --node DIR); without one, the names\n"
    "are not checked.\n";

constexpr int WARNINGS_SHOWN = 100;              // past these, warnings are only counted
// Tested with >=, so the largest ledger accepted is 2147483646 bytes, the figure the refusal
// prints as LEDGER_SIZE_LIMIT - 1.
constexpr int64_t LEDGER_SIZE_LIMIT = INT32_MAX; // the door's limit: record offsets are 32-bit

// The first record of each user number, as the door finds it: 65,536 entries, whatever the
// ledger's length. 0 while a number has none yet, else the record's index + 1.
struct FirstRecords {
    std::vector<uint32_t> of = std::vector<uint32_t>(65536, 0);
    // The cast keeps a negative user number from a damaged record inside the table: -1 lands on
    // entry 65535, and each 16-bit value has an entry of its own.
    uint32_t& operator[](int16_t unum) { return of[static_cast<uint16_t>(unum)]; }
};

// What the door makes of a record, or "" when it pays it out to its user.
// names: the user directory, null when none is known (its checks are left out).
std::string trouble(const BankRecord& r, size_t index, FirstRecords& first,
                    const std::vector<std::string>* names) {
    char text[160];
    // A reference into the table, so the assignment below claims the number for this record.
    // Records must therefore come in file order, each once. Index + 1 leaves 0 free to mean "none
    // yet": if index 0 holds user #7, the entry becomes 1, and a second #7 at index 4 is told that
    // record 1 already belongs to that user.
    uint32_t& earlier = first[r.unum];
    if (earlier != 0) {
        snprintf(text, sizeof text,
                 "record %u already belongs to user #%d; the door never uses this one", earlier,
                 r.unum);
        return text;
    }
    // Claimed before the other checks, so a record that is itself in trouble still makes later
    // ones for the same number duplicates.
    earlier = static_cast<uint32_t>(index + 1);
    if (!names) return r.credits < 0 ? "a negative balance" : "";
    // Names are stored from index 0 and user numbers start at 1. With three names, #3 reads
    // names[2] and #4 is reported; #0 has to be caught here, or the subtraction below would index
    // out of bounds.
    if (r.unum < 1 || static_cast<size_t>(r.unum) > names->size()) {
        snprintf(text, sizeof text, "user #%d is not in the user directory", r.unum);
        return text;
    }
    const std::string& now = (*names)[static_cast<size_t>(r.unum) - 1];
    // A deleted user's empty name has to be told apart before the comparison, which would report
    // it as a changed name.
    if (now.empty()) {
        snprintf(text, sizeof text, "user #%d has been deleted; nobody can collect this", r.unum);
        return text;
    }
    if (!same_user_name(now.c_str(), r.uname))
        return "user #" + std::to_string(r.unum) + " is now " + shown_text(now, false) +
               ": the door will not pay this out, and a deposit to them discards it";
    // Tested last: a record yields one message at most, and the reasons above take precedence over
    // its balance.
    if (r.credits < 0) return "a negative balance";
    return "";
}

// What identifies the ledger's state between two holds: a door's write changes its times.
struct LedgerState {
    uint64_t ino = 0;
    int64_t size = 0;
    struct statx_timestamp mtime = {}, ctime = {};
    // The inode number tells a ledger replaced by another file; ctime is compared too because a
    // program can set mtime back to an older value.
    bool operator==(const LedgerState& o) const {
        return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

bool state_of(int fd, LedgerState* st) {
    struct statx sx;
    // With an empty path and AT_EMPTY_PATH, statx describes the open descriptor, not whatever file
    // the path names by now. The forced sync asks a network file system for current attributes
    // instead of cached ones. On failure errno is left for the caller's message.
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
              STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &sx) != 0)
        return false;
    st->ino = sx.stx_ino;
    st->size = static_cast<int64_t>(sx.stx_size);
    st->mtime = sx.stx_mtime;
    st->ctime = sx.stx_ctime;
    return true;
}

// bytes must hold count whole records. The resize also shortens the vector for a short last block,
// so its size is the number of records to handle.
void decode_block(const unsigned char* bytes, size_t count, std::vector<BankRecord>* out) {
    out->resize(count);
    for (size_t i = 0; i < count; ++i)
        bank_record_decode(bytes + i * BANK_RECORD_SIZE, &(*out)[i]);
}

} // namespace

bool ledger_scan(const std::string& door_dir,
                 const std::function<bool(const std::vector<BankRecord>&, size_t)>& each,
                 LedgerScan* scan) {
    *scan = LedgerScan();
    std::string path = door_dir + BANK_FILE;
    scan->exists = file_there(path);
    // A missing ledger is a success with exists false, so callers must look at exists before
    // trusting the counts.
    if (!scan->exists) return true;
    std::vector<unsigned char> bytes(LEDGER_BLOCK_RECORDS * BANK_RECORD_SIZE);
    std::vector<BankRecord> records;
    LedgerState first;
    // at moves on by whole records and stands at 0 in the first pass only. A ledger of 5000
    // records is read as 2048, 2048 and 904; a fourth pass then takes one more hold, compares the
    // state again and notes the tail.
    for (int64_t at = 0;;) {
        size_t got = 0;
        {
            // One hold per block, deny-write: a door's deposit or withdrawal waits for one read
            // at most, and no record is seen half written.
            int fd = open_shared(path, O_RDONLY, false);
            if (fd < 0) return false;
            File file(fd);
            LedgerState now;
            if (!state_of(fd, &now)) {
                fail("cannot read %s: %s", path.c_str(), strerror(errno));
                return false;
            }
            if (at == 0) {
                // This first state and size stay the reference for the whole scan: records
                // appended later are not read, but the change is noticed.
                first = now;
                scan->size = now.size;
                // As the door: a ledger past 2 GiB is never read, its records could not all be
                // reached by a 32-bit offset.
                if (now.size >= LEDGER_SIZE_LIMIT) {
                    scan->too_large = true;
                    fail("%s is %lld bytes, larger than the bank can hold (%lld bytes): every "
                         "door refuses to deposit or withdraw until it is put right; it is not "
                         "listed",
                         path.c_str(), static_cast<long long>(now.size),
                         static_cast<long long>(LEDGER_SIZE_LIMIT - 1));
                    return false;
                }
            } else if (!(now == first)) {
                // The scan goes on after a change, and the flag is not cleared again, so one write
                // marks the whole listing.
                scan->changed = true;
            }
            // Integer division drops a partial last record: a length of two and a half records
            // gives a whole of two, and the remaining half becomes tail_bytes.
            int64_t whole = scan->size / static_cast<int64_t>(BANK_RECORD_SIZE) *
                            static_cast<int64_t>(BANK_RECORD_SIZE);
            if (at >= whole) {
                scan->tail_bytes = static_cast<size_t>(scan->size - whole);
                return true;
            }
            size_t want = static_cast<size_t>(
                std::min<int64_t>(whole - at, static_cast<int64_t>(bytes.size())));
            size_t n = 0;
            if (!read_upto(fd, at, bytes.data(), want, &n)) {
                fail("cannot read %s: %s", path.c_str(), strerror(errno));
                return false;
            }
            // A short read is no error: its whole records are handed on, and the next pass starts
            // right after them. Bytes of a record cut off by the read are dropped and read again.
            got = n / BANK_RECORD_SIZE;
            if (got == 0) { // shorter than when the listing began
                scan->changed = true;
                return true;
            }
        }
        decode_block(bytes.data(), got, &records);
        size_t first_index = static_cast<size_t>(at) / BANK_RECORD_SIZE;
        scan->records += got;
        at += static_cast<int64_t>(got * BANK_RECORD_SIZE);
        // Stopping here leaves tail_bytes at 0, since the tail is noted only in the pass that
        // reaches the end.
        if (!each(records, first_index)) return true;
    }
}

int cmd_ledger(const Args& args) {
    BoardDirs board;
    std::vector<std::string> names;
    if (!board_dirs(args, {BANK_FILE}, &board)) return EXIT_FAILED;
    bool checked = !board.name_file.empty();
    // A user directory that is named but cannot be read ends the command, instead of listing the
    // records as if none were known.
    if (checked && !read_directory_names(board.name_file, &names)) return EXIT_FAILED;
    bool headed = false;
    // Printed on first need, so a missing or refused ledger shows no column titles. The call after
    // the scan supplies them for a ledger without a whole record.
    auto heading = [&] {
        if (!headed) printf("%6s %6s  %-25s %11s\n", "record", "user", "name", "credits");
        headed = true;
    };
    int64_t total = 0;
    int64_t warnings = 0;
    // Kept outside the callback, so a duplicate is found even when the earlier record was in
    // another block.
    FirstRecords first;
    LedgerScan scan;
    bool read = ledger_scan(
        board.door_dir,
        [&](const std::vector<BankRecord>& records, size_t first_index) {
            heading();
            for (size_t k = 0; k < records.size(); ++k) {
                const BankRecord& r = records[k];
                size_t i = first_index + k;
                size_t columns = 0;
                std::string name = shown_text(r.uname, false, &columns);
                // Padded by hand because %-25s counts bytes, while a name may take fewer columns
                // than bytes. A name of 5 columns gets 20 spaces; one wider than 25 is not cut and
                // pushes its credits to the right.
                if (columns < 25) name.append(25 - columns, ' ');
                printf("%6zu %6d  %s %11ld\n", i + 1, r.unum, name.c_str(),
                       static_cast<long>(r.credits));
                // Records with a warning count too: the total is what the ledger holds, not what
                // the door would pay out.
                total += r.credits;
                // Called for each record, even past the warning limit, because the call also
                // enters the record in first. With 130 troubled records, 100 messages are printed
                // and warnings leaves the loop at 130.
                std::string why = trouble(r, i, first, checked ? &names : nullptr);
                if (!why.empty() && ++warnings <= WARNINGS_SHOWN)
                    printf("       warning: %s\n", why.c_str());
            }
            return true;
        },
        &scan);
    if (!scan.exists) {
        printf("No ledger yet: nobody has given credits on this board.\n");
        return 0;
    }
    // Rows of blocks read before the failure are already printed; leaving here keeps a partial sum
    // from being shown as the total.
    if (!read) return EXIT_FAILED;
    heading();
    printf("Total: %lld credits in %zu record%s.\n", static_cast<long long>(total), scan.records,
           scan.records == 1 ? "" : "s");
    if (scan.tail_bytes > 0) {
        // The offset is right because tail_bytes is set only after all whole records were handed
        // over, so their count times the record size is where the tail begins.
        printf("warning: the last %zu bytes (from offset %zu) are a partial record; the door\n"
               "         ignores them and writes its next new record over them.\n",
               scan.tail_bytes, scan.records * BANK_RECORD_SIZE);
        ++warnings;
    }
    if (scan.changed)
        printf("warning: a door changed the ledger while it was listed: the records and the\n"
               "         total may mix what it held before and after; list it again.\n");
    if (warnings > WARNINGS_SHOWN)
        printf("%lld warnings; only the first %d are shown, %lld left out.\n",
               static_cast<long long>(warnings), WARNINGS_SHOWN,
               static_cast<long long>(warnings - WARNINGS_SHOWN));
    else if (warnings > 0)
        printf("%lld warning%s.\n", static_cast<long long>(warnings), warnings == 1 ? "" : "s");
    if (!checked)
        printf("No node directory's drop file names the user directory: the names were not "
               "checked (name a node directory with --node DIR).\n");
    // Has to follow the listing: the text it prints for a pending move speaks of "the records
    // above".
    show_journal(board.door_dir);
    return 0;
}

// board_dirs reads positional[0] without a check, so the one board directory asked for here must
// be present before cmd_ledger runs. The extern declaration in admin.h gives this const object
// external linkage.
const Command CMD_LEDGER = {"ledger",
                            "list the bank ledger: who has credits parked, and the total",
                            HELP,
                            {{"node", true}},
                            1,
                            {},
                            "ledger takes one board directory (see --help)",
                            cmd_ledger};
