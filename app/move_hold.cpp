// Step 0 of a credit move (move.cpp gives the protocol): the journal taken and held beside the
// ledger, what a stopped move left settled, and the one hold both files make, which is lost as
// one.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app.h"
#include "move.h"
#include <dkit/dkit.h>

using namespace dkit;

void LedgerHold::close() {
    // One hold: when either is lost, nothing more goes through the other, its close included.
    if (lost()) {
        lose_file(ledger.fd);
        lose_file(journal.fd);
    }
    // A journal whose release failed may have lost its lock with the ledger's.
    if (!journal.close()) lose_file(ledger.fd);
    (void)ledger.close(); // nothing was written that this close could lose
}

namespace {

constexpr const char* WAITS_FOR_SYSOP =
    "The bank waits for the sysop to settle an interrupted move.\r\n";

// With no move pending: the move files of this node that no journal explains stop the bank; those
// a settled move left are removed.
bool strays_settled(Failure* f) {
    char why[200] = "";
    int r = stray_files(door.node_path, true, why, sizeof why);
    if (r == 0) return true;
    if (r < 0)
        return failed(f, Refusal::FAILED, door.node_path, "Couldn't read %s.\r\n", door.node_path);
    snprintf(f->why, sizeof f->why, "%s", why);
    return failed(f, Refusal::PENDING, door.node_path, WAITS_FOR_SYSOP);
}

// The journal opened (created when missing) and held deny-all like the ledger.
bool take_journal(LedgerHold& h, bool* created, int64_t* journal_size, Failure* f) {
    h.journal = File();
    if (!own_open("", JOURNAL_FILE, &h.journal.fd, created, journal_size)) {
        int e = errno;
        bool denied = e == EACCES || e == EPERM;
        f->reason = denied                                     ? "permission denied"
                    : e == EMLINK || e == EINVAL || e == ELOOP ? "not a regular file with one name"
                                                               : strerror(e);
        if (denied) {
            snprintf(f->why, sizeof f->why,
                     "%s: permission denied; every node's door must read and write the board's "
                     "shared files: run every node's door as one user, or as users of one group "
                     "with a umask of 002",
                     JOURNAL_FILE);
            return failed(f, Refusal::FAILED, JOURNAL_FILE,
                          "Couldn't open %s: permission denied.\r\n", JOURNAL_FILE);
        }
        snprintf(f->why, sizeof f->why, "%s: %s", JOURNAL_FILE, f->reason);
        return failed(f, Refusal::FAILED, JOURNAL_FILE, "Couldn't open %s.\r\n", JOURNAL_FILE);
    }
    // Held too, so that a door whose hold of the ledger is lost can no more write the journal than
    // the ledger: the servers of a network mount refuse every descriptor that held a lock when
    // its machine lost them (the volume's strict-locks), and a refused call marks it lost.
    if (hold_file(h.journal.fd)) return true;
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
bool no_stopped_move_elsewhere(LedgerHold& h, Failure* f) {
    char why[200] = "";
    if (board_stray_files(door.node_path, why, sizeof why) <= 0) return true;
    snprintf(f->why, sizeof f->why, "%s", why);
    (void)h.journal.close(); // the ledger stays held until it is gone
    if (!own_remove("", JOURNAL_FILE) || !sync_dir(""))
        snprintf(f->why, sizeof f->why, "%s; %s was made and could not be removed again", why,
                 JOURNAL_FILE);
    return failed(f, Refusal::PENDING, door.node_path, WAITS_FOR_SYSOP);
}

// The names on the disk, and the ledger a regular file with one name, known by its identity.
bool ledger_fit(LedgerHold& h, bool journal_created, Failure* f) {
    // Their names must be on the disk before the journal can hold a move of the ledger.
    if ((journal_created || h.ledger_created) && !sync_dir(""))
        return failed(f, Refusal::FAILED, JOURNAL_FILE, "Couldn't write %s.\r\n", JOURNAL_FILE);
    // As the open found it: the ledger has been held since, and nothing has changed it.
    if (!opened_identity(h.ledger.fd, &h.id) && !file_identity(h.ledger.fd, &h.id))
        return failed(f, Refusal::FAILED, BANK_FILE, "Couldn't read %s.\r\n", BANK_FILE);
    // A second name would carry every write of the ledger into a file elsewhere.
    if (h.id.links <= 1) return true;
    f->reason = "it has more than one name (a hard link)";
    snprintf(f->why, sizeof f->why,
             "%s has %u names (a hard link): the door never writes it through one; make it a "
             "file of its own",
             BANK_FILE, (unsigned)h.id.links);
    return failed(f, Refusal::FAILED, BANK_FILE,
                  "%s has more than one name (a hard link); it is not written.\r\n", BANK_FILE);
}

// A pending journal settled (journal.cpp decides how), then this node's stray move files.
bool settle_pending(LedgerHold& h, int64_t journal_size, Failure* f) {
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
        return failed(f, Refusal::PENDING, JOURNAL_FILE, WAITS_FOR_SYSOP);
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

} // namespace

bool begin_hold(LedgerHold& h, Failure* f) {
    bool created = false;
    int64_t journal_size = -1;
    if (!take_journal(h, &created, &journal_size, f)) return false;
    if (created && !h.ledger_created && !no_stopped_move_elsewhere(h, f)) return false;
    if (!ledger_fit(h, created, f)) return false;
    if (created) return strays_settled(f);
    return settle_pending(h, journal_size, f);
}
