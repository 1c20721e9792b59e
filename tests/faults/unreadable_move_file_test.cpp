// A lone change file is taken for a settled withdrawal of nothing only when its bytes say "0":
// one whose bytes cannot be read is a move file no journal explains, left for the sysop, never
// removed as settled.
#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "journal.h"
#include "methods.h"
#include "support.h"

namespace {

ssize_t failing_pread(int, void*, size_t, off_t) {
    errno = EIO;
    return -1;
}

// The platform's table with every positioned read failing, while the holder lives.
struct ReadsFail {
    PlatformMethods methods = plat_linux_methods();
    ReadsFail() {
        methods.pread = failing_pread;
        plat_set_methods(&methods);
    }
    ~ReadsFail() { plat_set_methods(nullptr); }
    ReadsFail(const ReadsFail&) = delete;
    ReadsFail& operator=(const ReadsFail&) = delete;
};

TEST(UnreadableMoveFile, IsLeftForTheSysopNotRemovedAsSettled) {
    FixtureBoard board;
    FixtureCaller caller;
    TestLine line;
    setup_door_context(board, caller);
    struct Case {
        const char* bytes;
        bool readable;
        int stray; // what stray_files says
        bool kept; // the file is still there afterwards
    };
    const Case cases[] = {
        {"0", true, 0, false},  // a withdrawal of nothing: settled, removed
        {"150", true, 1, true}, // credits no journal explains: the sysop's
        {"0", false, 1, true},  // unreadable: nobody can tell, so the sysop's
        {"150", false, 1, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string node = dir.path + "/";
        write_file(node + "FW00002A.NEW", c.bytes);
        char why[200] = "";
        int stray;
        {
            std::unique_ptr<ReadsFail> fail;
            if (!c.readable) fail = std::make_unique<ReadsFail>();
            stray = stray_files(node.c_str(), true, why, sizeof why);
        }
        std::string label = std::string(c.bytes) + (c.readable ? ", readable" : ", unreadable");
        EXPECT_EQ(stray, c.stray) << label;
        EXPECT_EQ(file_present(node + "FW00002A.NEW"), c.kept) << label;
        if (c.stray == 1) {
            EXPECT_NE(std::string(why).find("FW00002A.NEW"), std::string::npos) << label;
        }
    }
}

} // namespace
