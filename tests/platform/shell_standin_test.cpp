// The simulated Startup folder: found only while it exists, fits the caller's
// buffer and has not been made unavailable.

#include "platform/linux/shell_standin.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::SpecialFolder;
using platform::standin::ShellStandin;

class ShellStandinTest : public ::testing::Test {
protected:
    support::TempDir dir{"dockhand-shell"};
    fs::path root = dir.path();
};

TEST_F(ShellStandinTest, AnswersLikeTheLookupWithoutCreate) {
    const fs::path fits = root / std::string(258 - root.string().size(), 'f');
    const fs::path tooLong = root / std::string(259 - root.string().size(), 'l');
    struct Case {
        const char* label;
        fs::path folder;
        bool create;
        bool unavailable;
        SpecialFolder answer;
    };
    const Case cases[] = {
        {"present", root / "Startup", true, false, {true, (root / "Startup").string()}},
        {"missing: not created", root / "Missing", false, false, {}},
        {"made unavailable", root / "Startup", true, true, {}},
        {"259 units fit the buffer", fits, true, false, {true, fits.string()}},
        {"260 units do not", tooLong, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.create) fs::create_directories(c.folder);
        ShellStandin shell(c.folder);
        if (c.unavailable) shell.makeUnavailable();
        EXPECT_EQ(shell.startupFolder(), c.answer);
        EXPECT_EQ(fs::exists(c.folder), c.create);
    }
}

TEST_F(ShellStandinTest, OutputFolderGetsAStartupFolder) {
    const auto shell = ShellStandin::inOutputFolder(root / "output");
    ASSERT_TRUE(shell) << shell.error().text();
    EXPECT_EQ((*shell)->startupFolder(), (SpecialFolder{true, (root / "output" / "Startup").string()}));

    fs::create_directories(root / "file");
    std::ofstream(root / "file" / "output") << "x";
    const auto blocked = ShellStandin::inOutputFolder(root / "file" / "output");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "mkdir " + (root / "file" / "output" / "Startup").string() + ": Not a directory");
}

}  // namespace
