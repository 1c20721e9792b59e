// Several nodes at once against one ledger, as real processes: nothing is lost or made up.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include "app_fixture.h"
#include "platform.h"

using namespace dkit;

namespace {

// Runs body in a child process with its own line (no keys; output kept in a memory file) and
// returns the child's pid. The child ends with _exit(0) after body, or through door_exit.
template <typename Body> pid_t spawn(Body body) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int in = open("/dev/null", O_RDONLY);
    int out = memfd_create("node-line", 0);
    plat_console_attach(in, out);
    body();
    plat_out_flush();
    _exit(0);
}

int wait_ok(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void set_node(const FixtureBoard& board, int node) {
    std::snprintf(door.node_path, sizeof door.node_path, "%s", board.node_dir(node).c_str());
    door.node_number = static_cast<uint8_t>(node);
}

} // namespace

TEST_F(BankTest, ConcurrentDepositsToOneRecipientAllArrive) {
    // 8 nodes at once, each move a few flushes under the ledger's hold: enough deposits to
    // interleave, few enough that no node waits out nopen's retries on a loaded machine.
    constexpr int NODES = 8, DEPOSITS = 20;
    FixtureBoard big(NODES);
    standard_users(big);
    std::vector<pid_t> kids;
    for (int n = 1; n <= NODES; n++) {
        kids.push_back(spawn([&, n] {
            set_node(big, n);
            for (int i = 0; i < DEPOSITS; i++) {
                unlink((big.node_dir(n) + "MODUSER.DAT").c_str()); // the host's part
                deposit(3, "Carol White", n);
            }
        }));
    }
    for (pid_t k : kids)
        EXPECT_EQ(wait_ok(k), 0);
    EXPECT_EQ(decode_all(ledger()), (std::vector<Rec>{{3, "Carol White", DEPOSITS * 36}}));
    EXPECT_EQ(ledger().size(), 32u);
    for (int n = 1; n <= NODES; n++)
        EXPECT_EQ(read_file(big.node_dir(n) + "MODUSER.DAT"), "-" + std::to_string(n));
}

TEST_F(BankTest, ConcurrentDepositsAndWithdrawalsConserveCredits) {
    // Nodes 1-4 give to Bob Jones (user 2), nodes 5-8 are Bob collecting. Every withdrawal's
    // payout is read from its MODUSER.DAT right after it and added up in a file of the node.
    constexpr int NODES = 8, ROUNDS = 40;
    FixtureBoard big(NODES);
    standard_users(big);
    set_ledger({{2, "Bob Jones", 1000}});
    std::vector<pid_t> kids;
    for (int n = 1; n <= NODES; n++) {
        kids.push_back(spawn([&, n] {
            set_node(big, n);
            std::string change = big.node_dir(n) + "MODUSER.DAT";
            long total = 0;
            for (int i = 0; i < ROUNDS; i++) {
                unlink(change.c_str());
                line_count = 0; // no paging pause: this line has no keys
                if (n <= 4) {
                    deposit(2, "Bob Jones", n * 10 + i);
                } else {
                    std::snprintf(door.user_name, sizeof door.user_name, "%s", "Bob Jones");
                    bank_withdraw();
                }
                total += std::atol(read_file(change).c_str());
            }
            write_file(big.node_dir(n) + "TOTAL", std::to_string(total));
        }));
    }
    for (pid_t k : kids)
        EXPECT_EQ(wait_ok(k), 0);

    long given = 0, collected = 0;
    for (int n = 1; n <= NODES; n++) {
        long t = std::atol(read_file(big.node_dir(n) + "TOTAL").c_str());
        (n <= 4 ? given : collected) += t;
    }
    long expected_given = 0;
    for (int n = 1; n <= 4; n++)
        for (int i = 0; i < ROUNDS; i++)
            expected_given += n * 10 + i;
    EXPECT_EQ(-given, expected_given);
    std::vector<Rec> recs = decode_all(ledger());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_GT(collected, 0);
    EXPECT_EQ(1000 + expected_given, recs[0].credits + collected)
        << "ledger " << recs[0] << " collected " << collected;
}
