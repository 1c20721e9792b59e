// DOS paths on a case-sensitive file system.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "platform.h"
#include "support.h"

using namespace dkit;

namespace {

std::string mapped(const std::string& dos) {
    char out[PLAT_PATH_MAX];
    EXPECT_TRUE(plat_map_path(dos.c_str(), out, sizeof out)) << dos;
    return out;
}

struct MixedCaseTree : ::testing::Test {
    TempDir dir;
    void SetUp() override {
        make_dirs(dir / "Node1");
        make_dirs(dir / "DATA/user");
        write_file(dir / "Node1/Xtrn.Dat", "x");
        write_file(dir / "DATA/user/name.dat", "n");
        write_file(dir / "ab", "lower");
        write_file(dir / "AB", "upper");
    }
};

TEST_F(MixedCaseTree, EachComponentIsFoundWithoutRegardToCase) {
    struct Case {
        std::string dos, linux_path;
    };
    const Case cases[] = {
        {"\\NODE1\\XTRN.DAT", "/Node1/Xtrn.Dat"},
        {"\\data\\USER\\Name.Dat", "/DATA/user/name.dat"},
        {"/node1\\xtrn.dat", "/Node1/Xtrn.Dat"},
        // A missing last component keeps the name as given, so it can be created there.
        {"\\NODE1\\MODUSER.DAT", "/Node1/MODUSER.DAT"},
        {"\\nothere\\X.DAT", "/nothere/X.DAT"},
        // Both trailing forms of a node directory name the directory.
        {"\\node1\\", "/Node1/"},
        {"\\node1/\\", "/Node1/"},
        {"\\\\node1\\\\xtrn.dat", "/Node1/Xtrn.Dat"},
        // An exact name wins over one that differs only in case.
        {"\\AB", "/AB"},
        {"\\ab", "/ab"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapped(dir.path + c.dos), dir.path + c.linux_path) << c.dos;
}

TEST_F(MixedCaseTree, RelativePathsStayRelative) {
    char cwd[PLAT_PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::string a = mapped("node1\\XTRN.DAT");
    std::string b = mapped("FENWOLD.DAT");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(a, "Node1/Xtrn.Dat");
    EXPECT_EQ(b, "FENWOLD.DAT");
}

// Directories found once are looked up again from where they were found; one renamed or
// re-made in another letter case since is found again where it is now.
TEST_F(MixedCaseTree, ADirectoryRenamedSinceItWasMappedIsFoundAgain) {
    struct Step {
        const char* rename_from; // a directory renamed before the mapping, or nullptr
        const char* rename_to;
        std::string dos, linux_path;
    };
    const Step steps[] = {
        {nullptr, nullptr, "\\NODE1\\XTRN.DAT", "/Node1/Xtrn.Dat"},
        {nullptr, nullptr, "\\NODE1\\MODUSER.DAT", "/Node1/MODUSER.DAT"},
        {"Node1", "node1", "\\NODE1\\XTRN.DAT", "/node1/Xtrn.Dat"},
        {nullptr, nullptr, "\\NODE1\\INTRSBBS.DAT", "/node1/INTRSBBS.DAT"},
        {"node1", "NODE1", "\\node1\\MODUSER.DAT", "/NODE1/MODUSER.DAT"},
        {nullptr, nullptr, "\\Data\\user\\NAME.DAT", "/DATA/user/name.dat"},
        {"DATA", "data", "\\Data\\USER\\new.dat", "/data/user/new.dat"},
        {nullptr, nullptr, "\\data\\user\\name.dat", "/data/user/name.dat"},
    };
    for (const Step& s : steps) {
        if (s.rename_from) {
            ASSERT_EQ(rename((dir / s.rename_from).c_str(), (dir / s.rename_to).c_str()), 0);
        }
        EXPECT_EQ(mapped(dir.path + s.dos), dir.path + s.linux_path) << s.dos;
    }
}

TEST(MapPath, RefusesWhatDoesNotFit) {
    char out[8];
    EXPECT_TRUE(plat_map_path("abc\\def", out, sizeof out)); // 7 bytes and the terminator
    EXPECT_STREQ(out, "abc/def");
    EXPECT_FALSE(plat_map_path("abc\\defg", out, sizeof out));
    EXPECT_STREQ(out, "");
    std::string huge(3 * PLAT_PATH_MAX, 'a');
    char big[PLAT_PATH_MAX];
    EXPECT_FALSE(plat_map_path(huge.c_str(), big, sizeof big));
}

} // namespace
