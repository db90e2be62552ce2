// The process port against the real calls (under Wine in the harness), in a
// folder named outside the ANSI code page. The start test runs this
// executable again as a child that reports what it got and signals an event:
// waiting for the event needs no sleep. The signature tests take copies of
// this executable signed by test publishers.

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "file_testing.h"
#include "platform/files.h"
#include "platform/utf16.h"
#include "platform/win32/process_win32.h"
#include "platform/win32/owners.h"
#include "support/text.h"

namespace {

constexpr std::wstring_view kChildSwitch = L"--process-test-child";

using platform::win32::UniqueHandle;
using platform::win32::UniqueLocal;

std::string narrow(std::wstring_view text) { return platform::toUtf8(std::u16string(text.begin(), text.end())); }

std::wstring wide(std::string_view text) {
    const std::u16string units = platform::toUtf16(text);
    return std::wstring(units.begin(), units.end());
}

using support::lower;

// As the child: "<switch> <report file> <event name> arguments...". Writes the
// arguments, the working directory, the probe variable and the kind of its
// standard input to the report, signals the event and ends.
const bool childRan = [] {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    const UniqueLocal owner(words);
    if (words == nullptr || count < 4 || kChildSwitch != words[1]) return false;
    {
        std::ofstream report(std::filesystem::path(words[2]), std::ios::binary);
        for (int i = 4; i < count; ++i) report << "[" << narrow(words[i]) << "]\n";
        wchar_t directory[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, directory);
        wchar_t probe[64] = {};
        GetEnvironmentVariableW(L"DOCKHAND_PROBE", probe, 64);
        report << "dir=" << narrow(directory) << "\nprobe=" << narrow(probe)
               << "\nstdin=" << GetFileType(GetStdHandle(STD_INPUT_HANDLE)) << "\n";
    }
    const UniqueHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, words[3]));
    if (event) SetEvent(event.get());
    ExitProcess(0);
}();

std::string pathText(const std::filesystem::path& path) { return narrow(path.wstring()); }

TEST(ProcessWin32Test, NamesTheRunningExecutable) {
    platform::win32::ProcessWin32 process;
    const auto path = process.executablePath();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_TRUE(lower(*path).ends_with("\\test_win32_process.exe")) << *path;
    EXPECT_NE(lower(process.commandLineProgram()).find("test_win32_process"), std::string::npos)
        << process.commandLineProgram();
}

TEST(ProcessWin32Test, StartsWithArgumentsEnvironmentAndDirectory) {
    ASSERT_FALSE(childRan);
    const win32_testing::UnicodeDir dir;
    const std::filesystem::path report = dir.path() / "report.txt";
    const std::wstring eventName = L"Local\\dockhand-process-test-" + std::to_wstring(GetCurrentProcessId());
    const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(event);

    platform::win32::ProcessWin32 process;
    const auto self = process.executablePath();
    ASSERT_TRUE(self) << self.error().text();
    auto environment = process.environment();
    environment.push_back("DOCKHAND_PROBE=x y");
    const std::vector<std::string> arguments = {"two words", "say \"hi\"", "", "back\\slash", "trailing\\",
                                                "a\\\"b", "C:\\Program Files\\"};
    std::vector<std::string> all = {narrow(kChildSwitch), pathText(report), narrow(eventName)};
    all.insert(all.end(), arguments.begin(), arguments.end());

    const auto started = process.start({.path = *self,
                                        .arguments = all,
                                        .environment = environment,
                                        .workingDirectory = pathText(dir.path())});
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_EQ(WaitForSingleObject(event.get(), 60000), WAIT_OBJECT_0);

    std::ifstream in(report, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string expected;
    for (const auto& argument : arguments) expected += "[" + argument + "]\n";
    expected += "dir=" + pathText(dir.path()) + "\nprobe=x y\nstdin=" + std::to_string(FILE_TYPE_CHAR) + "\n";
    EXPECT_EQ(text, expected);
}

TEST(ProcessWin32Test, StartFailureNamesThePath) {
    const win32_testing::UnicodeDir dir;
    const std::string missing = pathText(dir.path() / "missing.exe");
    platform::win32::ProcessWin32 process;
    const auto started = process.start({.path = missing, .arguments = {}, .environment = {}, .workingDirectory = {}});
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("fork/exec " + missing + ": ")) << started.error().text();
}

TEST(ProcessWin32Test, SetsTheHiddenAttribute) {
    const win32_testing::UnicodeDir dir;
    // Not a dot-file name: Wine reports those hidden from the start.
    const std::filesystem::path file = dir.path() / "previous.exe";
    std::ofstream(file) << "old";
    platform::win32::ProcessWin32 process;
    ASSERT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    const auto hidden = process.setHidden(pathText(file));
    ASSERT_TRUE(hidden) << hidden.error().text();
    EXPECT_NE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_FALSE(process.setHidden(pathText(dir.path() / "missing")));
}

// The file written into a file of its own held for this process alone, as
// the updater holds a download; its path is `held`.
errors::Result<platform::File> holdCopy(const std::filesystem::path& source, const std::string& held) {
    auto file = platform::File::open(held, platform::File::Access::scratch, 0600);
    if (!file) return file;
    std::ifstream in(source, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto written = file->write(bytes); !written) return errors::forward(written);
    return file;
}

TEST(ProcessWin32Test, UnsignedFilesAreRefused) {
    const win32_testing::UnicodeDir dir;
    platform::win32::ProcessWin32 process;
    const auto self = process.executablePath();
    ASSERT_TRUE(self) << self.error().text();
    const std::filesystem::path text = dir.path() / "plain.txt";
    std::ofstream(text) << "not a program";

    struct Case {
        const char* name;
        std::filesystem::path source;
        std::string error;  // after the held file's path
    };
    const Case cases[] = {
        {"unsigned executable", wide(*self),
         ": " + win32_testing::wording({"No signature was present in the subject.", "No Signature found in file."})},
        {"not an executable", text, ": not a 64-bit Windows executable: no MS-DOS header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string held = dir.utf8(L"candidate.exe");
        std::filesystem::remove(dir.path() / L"candidate.exe");
        auto file = holdCopy(c.source, held);
        ASSERT_TRUE(file) << file.error().text();
        const auto checked = process.checkSameSigner(*file, *self);
        EXPECT_EQ(checked ? std::string() : checked.error().text(), held + c.error);
    }
}

// Made by signing.sh beside this executable, which also makes the test root
// trusted in the Wine prefix (ctest runs it first).
std::filesystem::path signingDir() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / L"signing";
}

// The signed executables, copied into a folder named outside the ANSI code page.
class SignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const wchar_t* name : {L"reference.exe", L"publisher.exe", L"other.exe", L"forged.exe", L"stray.exe",
                                    L"unsigned.exe", L"tampered.exe", L"nameless.exe", L"dll.exe"}) {
            std::error_code error;
            std::filesystem::copy_file(signingDir() / name, dir_.path() / name, error);
            ASSERT_FALSE(error) << narrow((signingDir() / name).wstring()) << ": " << error.message();
        }
    }
    [[nodiscard]] std::string path(const char* name) const { return dir_.utf8(wide(name)); }
    // Where a candidate is held for its check.
    [[nodiscard]] std::string held(const char* name) const { return dir_.utf8(L"held " + wide(name)); }
    // The verdict on the candidate, held as the updater holds a download.
    [[nodiscard]] std::string verdict(const char* candidate, const char* reference) const {
        std::string answer;
        {
            auto file = holdCopy(dir_.path() / wide(candidate), held(candidate));
            if (!file) return "hold: " + file.error().text();
            platform::win32::ProcessWin32 process;
            const auto checked = process.checkSameSigner(*file, path(reference));
            answer = checked ? std::string() : checked.error().text();
        }
        std::filesystem::remove(wide(held(candidate)));
        return answer;
    }

    const win32_testing::UnicodeDir dir_;
};

TEST_F(SignatureTest, AcceptsOnlyTheRunningExecutablesPublisher) {
    using win32_testing::wording;
    // Wine has texts for none of these codes but the first.
    const std::string unsigned_ =
        wording({"No signature was present in the subject.", "No Signature found in file."});
    const std::string untrustedRoot = wording(
        {"A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
         "provider.",
         "winapi error #2148204809"});  // CERT_E_UNTRUSTEDROOT
    const std::string badDigest = wording(
        {"The digital signature of the object did not verify.", "winapi error #2148098064"});  // TRUST_E_BAD_DIGEST
    struct Case {
        const char* name;
        const char* candidate;
        const char* reference;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"signed by the same publisher", "publisher.exe", "reference.exe", ""},
        {"signed by another trusted publisher", "other.exe", "reference.exe",
         "signed by another publisher: O=Other Test, CN=Other Test Publisher, expected O=Zentavo Test, CN=Zentavo "
         "Test Publisher"},
        // The next two copy the publisher's subject: only the chain tells them apart.
        {"self-signed with the publisher's subject", "forged.exe", "reference.exe",
         held("forged.exe") + ": " + untrustedRoot},
        {"publisher's subject under an untrusted root", "stray.exe", "reference.exe",
         held("stray.exe") + ": " + untrustedRoot},
        {"unsigned", "unsigned.exe", "reference.exe", held("unsigned.exe") + ": " + unsigned_},
        {"changed after signing", "tampered.exe", "reference.exe", held("tampered.exe") + ": " + badDigest},
        {"running executable unsigned", "publisher.exe", "unsigned.exe",
         "running executable: " + path("unsigned.exe") + ": " + unsigned_},
        {"running executable under an untrusted root", "publisher.exe", "stray.exe",
         "running executable: " + path("stray.exe") + ": " + untrustedRoot},
        {"both under the same untrusted root", "stray.exe", "stray.exe", held("stray.exe") + ": " + untrustedRoot},
        // What the publisher signed is no program for this system.
        {"DLL signed by the publisher", "dll.exe", "reference.exe",
         held("dll.exe") + ": not a 64-bit Windows executable: a DLL"},
        // Two names that cannot be read would compare equal.
        {"both signed without a subject name", "nameless.exe", "nameless.exe",
         held("nameless.exe") + ": the signer's subject name cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.candidate, c.reference), c.error);
    }
}

// Until its holder lets it go, no other program can write, replace or remove
// the held candidate: what is checked is what the holder installs.
TEST_F(SignatureTest, HeldCandidateCannotBeSwapped) {
    auto file = holdCopy(dir_.path() / L"unsigned.exe", held("unsigned.exe"));
    ASSERT_TRUE(file) << file.error().text();
    const std::wstring candidate = wide(held("unsigned.exe"));
    const std::wstring signedCopy = wide(path("publisher.exe"));
    EXPECT_FALSE(CopyFileW(signedCopy.c_str(), candidate.c_str(), FALSE));
    EXPECT_FALSE(MoveFileExW(signedCopy.c_str(), candidate.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(DeleteFileW(candidate.c_str()));
    EXPECT_EQ(CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);

    platform::win32::ProcessWin32 process;
    const auto checked = process.checkSameSigner(*file, path("reference.exe"));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(),
              held("unsigned.exe") + ": " +
                  win32_testing::wording({"No signature was present in the subject.", "No Signature found in file."}));
}

}  // namespace
