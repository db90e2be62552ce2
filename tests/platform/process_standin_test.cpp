#include "platform/linux/process_standin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/signing_identity.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/linux_image.h"
#include "support/windows_image.h"

namespace {

using platform::standin::ProcessStandin;

using support::TempDir;

using support::readFile;
using support::writeFile;

using signing_testing::Identity;
using signing_testing::makeIdentity;
using signing_testing::Role;
using support::linuxImage;
using support::windowsImage;

std::string signedBy(std::string_view payload, const Identity& signer, std::string_view chain = {}) {
    auto bytes = ProcessStandin::sign(payload, signer.certificate, signer.key, chain);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
    return bytes.value_or("");
}

// A publisher whose certificate a root of the terminal vouches for; the
// running program carries its signature.
class SignatureTest : public ::testing::Test {
protected:
    TempDir dir;
    const Identity root = makeIdentity("Dockhand Root", nullptr, Role::authority);
    const Identity publisher = makeIdentity("Dockhand Publisher", &root);
    const std::string reference = dir.file("dockhand.exe");
    const std::string candidate = dir.file("candidate.exe");

    void SetUp() override { writeFile(reference, signedBy(windowsImage("running program"), publisher)); }

    // The verdict on the candidate file, held open as the updater holds it.
    errors::Status check(ProcessStandin& process) const {
        auto file = platform::File::open(candidate, platform::File::Access::read);
        if (!file) return errors::forward(file);
        return process.checkSameSigner(*file, reference);
    }
};

TEST_F(SignatureTest, AcceptsOnlyTheSamePublisherUnderATrustedRoot) {
    const Identity renewed = makeIdentity("Dockhand Publisher", &root);
    const Identity other = makeIdentity("Someone Else", &root);
    const Identity intermediate = makeIdentity("Dockhand Code Signing CA", &root, Role::authority);
    const Identity chained = makeIdentity("Dockhand Publisher", &intermediate);
    const Identity forged = makeIdentity("Dockhand Publisher");
    const Identity strangerRoot = makeIdentity("Stranger Root", nullptr, Role::authority);
    const Identity strangerSigned = makeIdentity("Dockhand Publisher", &strangerRoot);
    const Identity webServer = makeIdentity("Dockhand Publisher", &root, Role::webServer);
    const Identity anyUse = makeIdentity("Dockhand Publisher", &root, Role::anyUse);
    const Identity nameless = makeIdentity("", &root);
    const std::string program = windowsImage("new program");
    std::string tampered = signedBy(program, publisher);
    tampered[program.size() - 2] ^= 0x20;
    const std::string magic(platform::standin::kSignatureMagic);
    const std::string badDer = program + "junk!" + std::string("\x05\0\0\0\0\0\0\0", 8) + magic;
    const std::string overlong = program + std::string("\xff\xff\0\0\0\0\0\0", 8) + magic;
    const std::string untrusted = "untrusted signer: " + candidate;
    const std::string notAnExecutable = candidate + ": not a 64-bit Windows executable: ";

    struct Case {
        const char* name;
        std::string candidateBytes;
        std::string referenceBytes;  // empty: the publisher's signed reference
        std::string error;           // empty: accepted
    };
    const Case cases[] = {
        {"same publisher", signedBy(program, publisher), "", ""},
        // The simulated terminal starts what it installs: its own program format passes too.
        {"a program of this machine", signedBy(linuxImage("new program"), publisher), "", ""},
        {"a shared library of this machine", signedBy(linuxImage("library", {.programHeader = 1}), publisher), "",
         notAnExecutable + "no MS-DOS header"},
        {"same subject, new key", signedBy(program, renewed), "", ""},
        {"through an intermediate in the signature", signedBy(program, chained, intermediate.certificate), "",
         ""},
        {"no extended key usage", signedBy(program, anyUse), "", ""},
        {"unsigned", program, "", "not signed: " + candidate},
        {"payload changed after signing", tampered, "", "broken signature: " + candidate},
        {"trailer without a signature", badDer, "", "broken signature: " + candidate},
        {"length beyond the file", overlong, "", "broken signature: " + candidate},
        {"other publisher", signedBy(program, other), "",
         "signed by another publisher: CN=Someone Else, expected CN=Dockhand Publisher"},
        {"forged: the publisher's subject, self-signed", signedBy(program, forged), "",
         untrusted + " (self-signed certificate)"},
        {"forged: the publisher's subject under another root", signedBy(program, strangerSigned), "",
         untrusted + " (unable to get local issuer certificate)"},
        {"intermediate left out", signedBy(program, chained), "",
         untrusted + " (unable to get local issuer certificate)"},
        {"not for code signing", signedBy(program, webServer), "",
         "signer is not a code-signing certificate: " + candidate},
        {"running executable unsigned", signedBy(program, publisher), windowsImage("running program"),
         "running executable: not signed: " + reference},
        {"running executable forged", signedBy(program, publisher), signedBy(windowsImage("running program"), forged),
         "running executable: untrusted signer: " + reference + " (self-signed certificate)"},
        // What the publisher signs that is not a program for this system is no release.
        {"signed text file", signedBy("@echo off\r\n", publisher), "", notAnExecutable + "no MS-DOS header"},
        {"signed DLL", signedBy(windowsImage("library", {.characteristics = 0x2022}), publisher), "",
         notAnExecutable + "a DLL"},
        {"signed 32-bit program", signedBy(windowsImage("old program", {.machine = 0x14C, .magic = 0x10B}), publisher),
         "", notAnExecutable + "machine 0x014c, not x64"},
        {"unsigned text file", "plain text", "", notAnExecutable + "no MS-DOS header"},
        // Two empty subjects would compare equal.
        {"signer without a subject name", signedBy(program, nameless), signedBy(windowsImage("running"), nameless),
         "signer has no subject name: " + candidate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(candidate, c.candidateBytes);
        writeFile(reference, c.referenceBytes.empty() ? signedBy(windowsImage("running program"), publisher) : c.referenceBytes);
        ProcessStandin process(root.certificate);
        const auto checked = check(process);
        EXPECT_EQ(checked.has_value() ? "" : checked.error().text(), c.error);
    }
}

TEST_F(SignatureTest, WithoutRootsOfItsOwnOnlyTheSystemStoreIsTrusted) {
    // Neither the forged certificate nor the test's publisher chains up to a root of the system.
    struct Case {
        const char* name;
        Identity signer;
        std::string error;
    };
    const Case cases[] = {
        {"forged, self-signed", makeIdentity("Dockhand Publisher"),
         "untrusted signer: " + candidate + " (self-signed certificate)"},
        {"under the test's root", publisher,
         "untrusted signer: " + candidate + " (unable to get local issuer certificate)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(candidate, signedBy(windowsImage("new program"), c.signer));
        ProcessStandin process;
        const auto checked = check(process);
        EXPECT_EQ(checked.has_value() ? "" : checked.error().text(), c.error);
    }
}

TEST_F(SignatureTest, UnreadableRunningExecutableIsRefused) {
    writeFile(candidate, signedBy(windowsImage("new program"), publisher));
    std::filesystem::remove(reference);
    ProcessStandin process(root.certificate);
    const auto checked = check(process);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), "running executable: open " + reference + ": No such file or directory");
}

TEST(CertificateCount, CountsEveryCertificateOfAPemText) {
    const Identity a = makeIdentity("A");
    const Identity b = makeIdentity("B");
    struct Case {
        const char* name;
        std::string pem;
        std::size_t count;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"no PEM at all", "not a certificate", 0},
        {"a key only", a.key, 0},
        {"one", a.certificate, 1},
        {"two, text before them", "roots:\n" + a.certificate + b.certificate, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::standin::countCertificates(c.pem), c.count);
    }
}

TEST(ProcessStandinTest, ReportsTheRunningProgram) {
    ProcessStandin process;
    const auto path = process.executablePath();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(std::filesystem::path(process.commandLineProgram()).filename(), "test_platform");
    EXPECT_EQ(process.currentDirectory(), std::filesystem::current_path().string());
}

TEST(ProcessStandinTest, EnvironmentIsTheProcesssOwn) {
    std::vector<std::string> environment;
    {
        const support::ScopedEnv probe("DOCKHAND_STANDIN_PROBE", "a=b c");
        ProcessStandin process;
        environment = process.environment();
    }
    EXPECT_EQ(std::count(environment.begin(), environment.end(), "DOCKHAND_STANDIN_PROBE=a=b c"), 1);
}

TEST(ProcessStandinTest, StartsWithArgumentsEnvironmentAndDirectory) {
    TempDir dir;
    const std::string fifo = dir.file("report");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string work = dir.file("work");
    std::filesystem::create_directory(work);

    // The child reports through a named pipe: reading it waits for the child, with no sleep.
    ProcessStandin process;
    const auto started = process.start({
        .path = "/bin/sh",
        .arguments = {"-c",
                      "exec >\"$REPORT\"; pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; "
                      "echo \"$EXTRA\"; if read -r line; then echo input; else echo no-input; fi",
                      "sh", "two words", "say \"hi\"", "", "back\\slash"},
        .environment = {"REPORT=" + fifo, "EXTRA=x y"},
        .workingDirectory = work,
    });
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(readFile(fifo), work + "\n[two words]\n[say \"hi\"]\n[]\n[back\\slash]\nx y\nno-input\n");
}

TEST(ProcessStandinTest, StartFailureNamesThePath) {
    TempDir dir;
    ProcessStandin process;
    const auto started = process.start({.path = dir.file("missing.exe"), .arguments = {}, .environment = {},
                                        .workingDirectory = {}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "fork/exec " + dir.file("missing.exe") + ": No such file or directory");
}

TEST(ProcessStandinTest, HiddenAttributeIsRecorded) {
    TempDir dir;
    const std::string hidden = dir.file(".dockhand.exe.old");
    const std::string plain = dir.file("dockhand.exe");
    writeFile(hidden, "old");
    writeFile(plain, "new");
    ProcessStandin process;
    ASSERT_TRUE(process.setHidden(hidden));
    EXPECT_TRUE(process.isHidden(hidden));
    EXPECT_FALSE(process.isHidden(plain));

    const auto missing = process.setHidden(dir.file("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "setxattr " + dir.file("missing") + ": No such file or directory");
}

}  // namespace
