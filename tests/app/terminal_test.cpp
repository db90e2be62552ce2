#include "app/terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/machine_standin.h"
#include "platform/linux/process_standin.h"
#include "platform/files.h"
#include "platform/signing_identity.h"
#include "support/windows_image.h"

namespace {

namespace fs = std::filesystem;
using signing_testing::Identity;
using signing_testing::makeIdentity;
using signing_testing::Role;

// A terminal folder with the publisher's root in roots/root.pem and a program
// signed by the publisher.
class TerminalFile : public ::testing::Test {
protected:
    const fs::path dir = fs::path(::testing::TempDir()) / ("terminal_test_" + std::to_string(::getpid()));
    const fs::path terminal = dir / "terminal.json";
    const Identity root = makeIdentity("Dockhand Root", nullptr, Role::authority);
    const Identity publisher = makeIdentity("Dockhand Publisher", &root);

    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir / "roots");
        write(dir / "roots" / "root.pem", root.certificate);
        write(dir / "running.exe", signedBy(publisher));
    }
    void TearDown() override { fs::remove_all(dir); }

    static void write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string signedBy(const Identity& signer) {
        return platform::standin::ProcessStandin::sign(support::windowsImage("program"), signer.certificate, signer.key)
            .value_or("");
    }
    // The composed terminal's verdict on a download signed by `signer`.
    [[nodiscard]] std::string verdict(const std::string& description, const Identity& signer) const {
        write(terminal, description);
        write(dir / "download.exe", signedBy(signer));
        auto ports = app::composeTerminal(terminal, dir / "output");
        if (!ports) return "compose: " + ports.error().text();
        auto download = platform::File::open((dir / "download.exe").string(), platform::File::Access::read);
        if (!download) return "open: " + download.error().text();
        const auto checked = ports->process->checkSameSigner(*download, (dir / "running.exe").string());
        return checked ? "" : checked.error().text();
    }
};

TEST_F(TerminalFile, SignaturesChainUpToTheRootsTheTerminalNames) {
    const Identity forged = makeIdentity("Dockhand Publisher");
    const std::string download = (dir / "download.exe").string();
    struct Case {
        const char* name;
        std::string description;
        const Identity& signer;
        std::string error;
    };
    const Case cases[] = {
        {"relative path", R"({"trustedRoots": ["roots/root.pem"]})", publisher, ""},
        {"absolute path", R"({"trustedRoots": [")" + (dir / "roots" / "root.pem").string() + R"("]})", publisher, ""},
        {"forged publisher", R"({"trustedRoots": ["roots/root.pem"]})", forged,
         "untrusted signer: " + download + " (self-signed certificate)"},
        {"no roots named", "{}", publisher,
         "untrusted signer: " + download + " (unable to get local issuer certificate)"},
        {"roots null", R"({"trustedRoots": null})", publisher,
         "untrusted signer: " + download + " (unable to get local issuer certificate)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.description, c.signer), c.error);
    }
}

TEST_F(TerminalFile, RootsThatCannotBeReadStopTheTerminal) {
    write(dir / "roots" / "empty.pem", "no certificate here\n");
    const std::string reading = "reading " + terminal.string() + ": ";
    struct Case {
        const char* description;
        std::string error;
    };
    const Case cases[] = {
        {R"({"trustedRoots": "roots/root.pem"})", reading + "trustedRoots: an array of file names is needed"},
        {R"({"trustedRoots": [7]})", reading + "trustedRoots: an array of file names is needed"},
        {R"({"trustedRoots": [""]})", reading + "trustedRoots: an array of file names is needed"},
        {R"({"trustedRoots": ["roots/missing.pem"]})",
         reading + "trustedRoots: open " + (dir / "roots" / "missing.pem").string() + ": No such file or directory"},
        {R"({"trustedRoots": ["roots/root.pem", "roots/empty.pem"]})",
         reading + "trustedRoots: no certificate in roots/empty.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        write(terminal, c.description);
        const auto ports = app::composeTerminal(terminal, dir / "output");
        ASSERT_FALSE(ports);
        EXPECT_EQ(ports.error().text(), c.error);
    }
}

TEST_F(TerminalFile, InstantWaitsPassAtOnceOnlyWhenAsked) {
    const std::string reading = "reading " + terminal.string() + ": ";
    struct Case {
        std::string description;
        bool instant;
        std::string error;
    };
    const Case cases[] = {
        {"{}", false, ""},
        {R"({"instantWaits": false})", false, ""},
        {R"({"instantWaits": true})", true, ""},
        {R"({"instantWaits": "yes"})", false, reading + "instantWaits: true or false is needed"},
        {R"({"instantWaits": 1})", false, reading + "instantWaits: true or false is needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        write(terminal, c.description);
        const auto ports = app::composeTerminal(terminal, dir / "output");
        if (!c.error.empty()) {
            ASSERT_FALSE(ports);
            EXPECT_EQ(ports.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(ports) << ports.error().text();
        EXPECT_EQ(ports->instantWaits, c.instant);
    }
}

// The machine identifier is the terminal's own: the one its file names, or a
// fixed one, whatever the host holds.
TEST_F(TerminalFile, MachineIdentifierIsTheTerminals) {
    const std::string builtIn(platform::standin::kBuiltInMachineGuid);
    const std::string reading = "reading " + terminal.string() + ": ";
    struct Case {
        std::string description;
        std::string guid;
        std::string error;
    };
    const Case cases[] = {
        {"{}", builtIn, ""},
        {R"({"machineGuid": "0b7e9d52-1c3a-4f68-b2d4-95e0a7c61f3b"})", "0b7e9d52-1c3a-4f68-b2d4-95e0a7c61f3b", ""},
        {R"({"machineGuid": ""})", "", ""},
        {R"({"machineGuid": 7})", "", reading + "machineGuid: a text is needed"},
        {R"({"machineGuid": null})", "", reading + "machineGuid: a text is needed"},
        {"[]", "", reading + "a JSON object is needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        write(terminal, c.description);
        const auto guid = app::terminalMachineGuid(terminal);
        // The whole terminal stops on the same bad identifier.
        const auto ports = app::composeTerminal(terminal, dir / "output");
        if (!c.error.empty()) {
            ASSERT_FALSE(guid);
            EXPECT_EQ(guid.error().text(), c.error);
            ASSERT_FALSE(ports);
            EXPECT_EQ(ports.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(guid) << guid.error().text();
        EXPECT_EQ(*guid, c.guid);
        EXPECT_TRUE(ports) << ports.error().text();
    }
    EXPECT_EQ(app::terminalMachineGuid({}).value(), builtIn) << "the built-in terminal";
    const auto missing = app::terminalMachineGuid(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "open " + (dir / "missing.json").string() + ": No such file or directory");
}

}  // namespace
