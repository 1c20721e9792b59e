// ledger: the bank as the sysop reads it. Every record, the credits they hold in all, and what
// the door would make of records that no longer fit the user directory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

// Lists the bank ledger with a total and warns about records that do not fit the user directory.
// ledger_read cuts the file into fixed-length records and reports leftover bytes separately;
// deluser calls it too. cmd_ledger loads the directory names first, then hands each record to
// trouble along with the whole list, because the verdict depends on the records before it. The
// pending journal is shown after the records and their warnings.
const char HELP[] =
    "usage: fenwold-host ledger BOARD\n"
    "Lists the bank ledger door/FENWOLD.DAT: each record's number, the user number and name\n"
    "it belongs to and the credits parked there, then the total. Warns about records the\n"
    "door would not pay out: a user number that is not in the user directory or was deleted,\n"
    "a name that no longer matches the directory (compared without regard to letter case,\n"
    "as the door compares), a later record for a user number that already has one, and a\n"
    "partial record at the end of the file. The ledger is read while no door writes it.\n"
    "A credit move that a stopped door left pending in door/FENWOLD.JNL is shown after the\n"
    "records: who, how much, which node directory, and what the next door will do with it\n"
    "(see fenwold-host settle).\n";

// Reads four bytes, lowest first, whatever the machine's own byte order: 10 27 00 00 gives 10000.
// Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more does not
// overflow a signed int.
int32_t get32(const unsigned char* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

// What the door makes of a record, or "" when it pays it out to its user.
std::string trouble(const LedgerRecord& r, size_t index, const std::vector<LedgerRecord>& all,
                    const std::vector<std::string>& names) {
    char text[160];
    // The first record of a user number wins, so duplicates are ruled out before anything else. If
    // records 1 and 3 both carry user 7, record 3 gets this warning whatever its name or credits.
    for (size_t k = 0; k < index; ++k)
        if (all[k].unum == r.unum) {
            snprintf(text, sizeof text,
                     "record %zu already belongs to user #%d; the door never uses this one", k + 1,
                     r.unum);
            return text;
        }
    // This range check must come before the lookup below: user numbers start at 1 and the list at
    // 0, so user 1 is names[0], and a zero or negative number would index outside it.
    if (r.unum < 1 || static_cast<size_t>(r.unum) > names.size()) {
        snprintf(text, sizeof text, "user #%d is not in the user directory", r.unum);
        return text;
    }
    const std::string& now = names[static_cast<size_t>(r.unum) - 1];
    // An empty name in the directory list stands for a deleted user. It is tested before the
    // comparison, which would otherwise report a change of name.
    if (now.empty()) {
        snprintf(text, sizeof text, "user #%d has been deleted; nobody can collect this", r.unum);
        return text;
    }
    if (!same_name(now, r.name))
        return "user #" + std::to_string(r.unum) + " is now " + shown_text(now, false) +
               ": the door will not pay this out, and a deposit to them discards it";
    if (r.credits < 0) return "a negative balance";
    return "";
}

} // namespace

bool ledger_read(const Board& board, std::vector<LedgerRecord>* records, size_t* tail_bytes,
                 bool* exists) {
    records->clear();
    *tail_bytes = 0;
    std::string path = board.door_dir() + LEDGER_FILE;
    *exists = plat_find_file(path.c_str(), nullptr);
    // A missing ledger is a success with no records, and callers tell it from an empty file by
    // exists. False is kept for a file that cannot be opened or read.
    if (!*exists) return true;
    // Read-only: deny-write sharing, so a door's deposit or withdrawal waits until the whole
    // file has been read, and no record is seen half written.
    int fd = open_shared(path, O_RDONLY, false);
    if (fd < 0) return false;
    PlatFile file(fd);
    std::string bytes;
    if (!read_whole(fd, &bytes)) {
        fail("cannot read %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // Integer division rounds down to whole records: a file of three records and 5 more bytes is
    // read up to the third, and the 5 bytes are reported as the tail.
    size_t whole = bytes.size() / LEDGER_RECORD_LENGTH * LEDGER_RECORD_LENGTH;
    for (size_t at = 0; at < whole; at += LEDGER_RECORD_LENGTH) {
        auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        LedgerRecord r;
        // The user number is two bytes, lowest first, and signed: FF FF reads as -1, which trouble
        // then reports as not in the directory.
        r.unum = static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
        // The door reads at most 25 bytes of name, up to the first NUL.
        size_t len = 0;
        while (len < 25 && p[2 + len] != 0)
            ++len;
        r.name.assign(reinterpret_cast<const char*>(p + 2), len);
        r.credits = get32(p + 28);
        records->push_back(r);
    }
    *tail_bytes = bytes.size() - whole;
    return true;
}

int cmd_ledger(int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, {}, &args)) return EXIT_USAGE;
    if (args.help) {
        fputs(HELP, stdout);
        return 0;
    }
    if (args.positional.size() != 1) {
        fail("ledger takes one board directory (see --help)");
        return EXIT_USAGE;
    }
    Board board;
    std::vector<std::string> names;
    // The names are needed before the ledger is judged, so a directory that cannot be read ends
    // the command rather than making good records look wrong.
    if (!board_open(args.positional[0], &board) || !directory_names(board, &names))
        return EXIT_FAILED;
    std::vector<LedgerRecord> records;
    size_t tail = 0;
    bool exists = false;
    if (!ledger_read(board, &records, &tail, &exists)) return EXIT_FAILED;
    if (!exists) {
        printf("No ledger yet: nobody has given credits on this board.\n");
        return 0;
    }

    printf("%6s %6s  %-25s %11s\n", "record", "user", "name", "credits");
    // Wider than the 32-bit credits of a record, so that many large balances can be added without
    // overflow.
    int64_t total = 0;
    int warnings = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const LedgerRecord& r = records[i];
        size_t columns = 0;
        std::string name = shown_text(r.name, false, &columns);
        // Padded by the column count from shown_text instead of a printf width, which counts bytes
        // and would misalign names holding UTF-8.
        if (columns < 25) name.append(25 - columns, ' ');
        printf("%6zu %6d  %s %11ld\n", i + 1, r.unum, name.c_str(), static_cast<long>(r.credits));
        total += r.credits;
        std::string why = trouble(r, i, records, names);
        if (!why.empty()) {
            printf("       warning: %s\n", why.c_str());
            ++warnings;
        }
    }
    printf("Total: %lld credits in %zu record%s.\n", static_cast<long long>(total), records.size(),
           records.size() == 1 ? "" : "s");
    if (tail > 0) {
        printf("warning: the last %zu bytes (from offset %zu) are a partial record; the door\n"
               "         ignores them and writes its next new record over them.\n",
               tail, records.size() * LEDGER_RECORD_LENGTH);
        ++warnings;
    }
    // Warnings do not change the exit status, which stays 0 for a ledger that could be read.
    if (warnings > 0) printf("%d warning%s.\n", warnings, warnings == 1 ? "" : "s");
    show_journal(board);
    return 0;
}
