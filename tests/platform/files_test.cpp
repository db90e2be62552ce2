// The file facility on Linux: whole files in place or replaced, renames,
// removals, directories, the environment, and the failure texts.

#include "platform/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    ~FilesTest() override { ::umask(previousMask); }

    [[nodiscard]] std::string file(const std::string& name) const { return root + "/" + name; }

    static void write(const std::string& path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::optional<std::string> read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static struct stat statOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st;
    }

    support::TempDir dir{"files"};
    std::string root = dir.path().string();
    // The modes asked for, unmasked.
    mode_t previousMask = ::umask(0);
};

// Longer than one read or copy buffer, with bytes that text handling would lose.
std::string largeBytes() {
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 7);
    return bytes;
}

TEST_F(FilesTest, ReadsWholeFiles) {
    const std::string bytes = largeBytes();
    write(file("large"), bytes);
    EXPECT_EQ(platform::readFile(file("large")), bytes);
    write(file("empty"), "");
    EXPECT_EQ(platform::readFile(file("empty")), "");
    EXPECT_EQ(platform::readFile(file("large"), bytes.size()), bytes) << "a file of exactly the bound";

    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    fs::create_directory(file("dir"));
    const Case cases[] = {
        {"missing", file("missing"), "open " + file("missing") + ": No such file or directory"},
        {"directory", file("dir"), "read " + file("dir") + ": Is a directory"},
        {"over the bound", file("large"),
         "read " + file("large") + ": larger than " + std::to_string(bytes.size() - 1) + " bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = platform::readFile(c.path, bytes.size() - 1);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text(), c.error);
    }
}

TEST_F(FilesTest, WriteFileRewritesInPlaceWithItsMode) {
    const std::string path = file("app");
    ASSERT_TRUE(platform::writeFile(path, "a longer first content", platform::kExecutableMode));
    EXPECT_EQ(statOf(path).st_mode & 07777, 0755u);
    const ino_t inode = statOf(path).st_ino;

    ASSERT_TRUE(platform::writeFile(path, "short", platform::kDataFileMode));
    EXPECT_EQ(read(path), "short");
    EXPECT_EQ(statOf(path).st_ino, inode);
    EXPECT_EQ(statOf(path).st_mode & 07777, 0755u) << "an existing file keeps its mode";

    const auto failed = platform::writeFile(file("missing/app"), "x", platform::kDataFileMode);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "open " + file("missing/app") + ": No such file or directory");
}

TEST_F(FilesTest, ReplaceFileSwapsInANewFileWhole) {
    const std::string path = file("settings.json");
    write(path, "previous content, longer");
    const ino_t inode = statOf(path).st_ino;

    ASSERT_TRUE(platform::replaceFile(path, "new", platform::kDataFileMode));
    EXPECT_EQ(read(path), "new");
    EXPECT_NE(statOf(path).st_ino, inode);
    EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(FilesTest, FailedReplaceLeavesTheTargetAsItWasAndNoTemporaryFile) {
    const std::string path = file("record.json");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        std::string left;  // at path afterwards; "<dir>" for a directory
    };
    const Case cases[] = {
        {"temporary file cannot be made",
         [&] {
             write(path, "old");
             fs::create_directory(path + ".tmp");
         },
         "open " + path + ": Is a directory", "old"},
        {"target is a directory", [&] { fs::create_directories(path + "/inside"); },
         "rename " + path + ": Is a directory", "<dir>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path);
        fs::remove_all(path + ".tmp");
        c.arrange();
        // Linux holds no file against a rename: a refusal lasts, and is not waited out.
        support::FakeClock clock;
        const auto replaced = platform::replaceFile(path, "new", platform::kDataFileMode, clock);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().text(), c.error);
        EXPECT_TRUE(clock.pauses().empty());
        EXPECT_EQ(fs::is_directory(path) ? "<dir>" : read(path).value_or("<missing>"), c.left);
        EXPECT_FALSE(fs::is_regular_file(path + ".tmp"));
    }
}

TEST_F(FilesTest, OpenModes) {
    const std::string path = file("download.exe");
    {
        auto created = platform::File::open(path, platform::File::Access::createNew, 0600);
        ASSERT_TRUE(created) << created.error().text();
        ASSERT_TRUE(created->write("signed bytes"));
        ASSERT_TRUE(created->close());
    }
    EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
    const auto again = platform::File::open(path, platform::File::Access::createNew, 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "open " + path + ": File exists");
    EXPECT_EQ(read(path), "signed bytes");

    const auto shown = platform::File::open(file("missing/x.tmp"), platform::File::Access::write,
                                            platform::kDataFileMode, file("missing/x"));
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().text(), "open " + file("missing/x") + ": No such file or directory");
}

TEST_F(FilesTest, CopiesOneOpenFileIntoAnother) {
    const std::string bytes = largeBytes();
    write(file("source"), bytes);
    write(file("target"), std::string(300000, 'x'));
    auto source = platform::File::open(file("source"), platform::File::Access::read);
    auto target = platform::File::open(file("target"), platform::File::Access::write, platform::kExecutableMode);
    ASSERT_TRUE(source && target);
    ASSERT_TRUE(target->copyFrom(*source));
    ASSERT_TRUE(target->close());
    EXPECT_EQ(read(file("target")), bytes);
}

TEST_F(FilesTest, ScratchFileIsWrittenAndReadAtOffsets) {
    const std::string path = file("pages.tmp");
    auto scratch = platform::File::open(path, platform::File::Access::scratch, 0600);
    ASSERT_TRUE(scratch) << scratch.error().text();
    EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
    const std::string bytes = largeBytes();
    ASSERT_TRUE(scratch->writeAt(10, "second"));
    ASSERT_TRUE(scratch->writeAt(0, "first"));
    ASSERT_TRUE(scratch->writeAt(16, bytes));

    std::string back(6, '\0');
    ASSERT_TRUE(scratch->readAt(10, back));
    EXPECT_EQ(back, "second");
    std::string large(bytes.size(), '\0');
    ASSERT_TRUE(scratch->readAt(16, large));
    EXPECT_EQ(large, bytes);
    std::string gap(5, 'x');
    ASSERT_TRUE(scratch->readAt(5, gap));
    EXPECT_EQ(gap, std::string(5, '\0'));

    std::string pastTheEnd(2, '\0');
    const auto cut = scratch->readAt(16 + bytes.size() - 1, pastTheEnd);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "read " + path + ": Input/output error");

    const auto again = platform::File::open(path, platform::File::Access::scratch, 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "open " + path + ": File exists");
}

TEST_F(FilesTest, RenameReplacesAnExistingTarget) {
    write(file("new"), "new");
    write(file("old"), "old");
    ASSERT_TRUE(platform::renameFile(file("new"), file("old")));
    EXPECT_EQ(read(file("old")), "new");
    EXPECT_FALSE(fs::exists(file("new")));

    const auto failed = platform::renameFile(file("new"), file("old"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "rename " + file("new") + " " + file("old") + ": No such file or directory");
    EXPECT_EQ(read(file("old")), "new");
}

TEST_F(FilesTest, RemovesFilesAndEmptyDirectories) {
    write(file("plain"), "x");
    fs::create_directory(file("empty"));
    fs::create_directories(file("full/inside"));
    struct Case {
        const char* name;
        std::string path;
        std::string error;  // empty: removed
    };
    const Case cases[] = {
        {"file", file("plain"), ""},
        {"empty directory", file("empty"), ""},
        {"missing", file("missing"), "remove " + file("missing") + ": No such file or directory"},
        {"directory with files", file("full"), "remove " + file("full") + ": Directory not empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto removed = platform::removeFile(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(removed) << removed.error().text();
            EXPECT_FALSE(fs::exists(c.path));
        } else {
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().text(), c.error);
        }
    }
}

TEST_F(FilesTest, MakesDirectoriesWithTheirParents) {
    const std::string deep = file("a/b/c");
    ASSERT_TRUE(platform::makeDirs(deep));
    for (const auto& made : {file("a"), file("a/b"), deep}) EXPECT_EQ(statOf(made).st_mode & 07777, 0755u) << made;
    EXPECT_TRUE(platform::makeDirs(deep));
    EXPECT_TRUE(platform::makeDirs(deep + "/."));

    write(file("a/taken"), "");
    for (const auto& blocked : {file("a/taken"), file("a/taken/below")}) {
        SCOPED_TRACE(blocked);
        const auto made = platform::makeDirs(blocked);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().text(), "mkdir " + file("a/taken") + ": Not a directory");
    }
}

TEST_F(FilesTest, JoinsPathsWithoutRedundantParts) {
    struct Case {
        std::string directory;
        std::string name;
        std::string joined;
    };
    const Case cases[] = {
        {"/srv/program", "dockhand.exe", "/srv/program/dockhand.exe"},
        {"/srv/program/", ".dockhand.exe.new", "/srv/program/.dockhand.exe.new"},
        {"/srv//program/./tmp/..", "x", "/srv/program/x"},
        {"", "Harbex", "Harbex"},
        {"Zoë Ünal 東京", "settings.json", "Zoë Ünal 東京/settings.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        EXPECT_EQ(platform::joinPath(c.directory, c.name), c.joined);
        EXPECT_EQ(platform::textOf(platform::pathOf(c.joined)), c.joined);
    }
}

TEST_F(FilesTest, EnvironmentAndTemporaryFolder) {
    struct Case {
        const char* value;
        std::optional<std::string> read;
    };
    for (const Case& c : {Case{"C:\\Users\\Zoë\\AppData", "C:\\Users\\Zoë\\AppData"}, Case{"", ""},
                          Case{nullptr, std::nullopt}}) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        const support::ScopedEnv variable("DOCKHAND_FILES_TEST", c.value == nullptr ? std::nullopt : std::optional<std::string>(c.value));
        EXPECT_EQ(platform::environmentVariable("DOCKHAND_FILES_TEST"), c.read);
    }

    const support::ScopedEnv temp("TMPDIR", root + "/");
    EXPECT_EQ(platform::tempDirectory(), root);
}

}  // namespace
