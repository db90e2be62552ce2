// The autostart shortcut against the simulated terminal: the Startup folder of
// the shell stand-in and the shortcuts "WScript.Shell" writes there as records.

#include "desktop/autostart.h"

#include <gtest/gtest.h>


#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation.h"
#include "platform/linux/automation_standin.h"
#include "platform/linux/shell_standin.h"
#include "platform/linux/wscript_standin.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace standin = platform::standin;
using Events = std::vector<std::string>;

// The running executable as the test says it is.
class FakeProcess final : public platform::Process {
public:
    std::optional<std::string> executable = "/opt/dockhand/dockhand";
    std::string firstWord = "dockhand";

    errors::Result<std::string> executablePath() override {
        if (!executable) return errors::fail("readlink /proc/self/exe: No such file or directory");
        return *executable;
    }
    std::string commandLineProgram() override { return firstWord; }
    errors::Status start(const Start&) override { return errors::fail("not simulated"); }
    std::vector<std::string> environment() override { return {}; }
    std::string currentDirectory() override { return "/"; }
    errors::Status setHidden(const std::string&) override { return errors::fail("not simulated"); }
    errors::Status checkSameSigner(platform::File&, const std::string&) override {
        return errors::fail("not simulated");
    }
};

class Autostart : public ::testing::Test {
public:
    Autostart() { fs::create_directory(folder); }

    errors::Status enable(const std::vector<std::string>& arguments = {}) {
        return desktop::enableAutostart(shell, automation, process, arguments);
    }

    [[nodiscard]] std::optional<standin::ShortcutRecord> shortcut() const {
        auto record = standin::readShortcut(link);
        if (!record) return std::nullopt;
        return *record;
    }

    support::TempDir dir{"dockhand-autostart"};
    fs::path root = dir.path();
    fs::path folder = root / "Startup";
    fs::path link = folder / "Vantorel.lnk";
    standin::ShellStandin shell{folder};
    standin::AutomationStandin automation;
    std::shared_ptr<standin::WScriptShell> wscript = standin::installWScriptShell(automation);
    FakeProcess process;
};

TEST_F(Autostart, StartupDirectoryIsTheShellsFolder) {
    const auto dir = desktop::getStartupDirectory(shell);
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, folder.string());
}

TEST_F(Autostart, WritesTheShortcutForTheRunningExecutable) {
    struct Case {
        const char* label;
        std::optional<std::string> executable;
        std::vector<std::string> arguments;
        standin::ShortcutRecord record;
    };
    const Case cases[] = {
        {"no arguments: Arguments not set", "/opt/dockhand/dockhand", {},
         {{"Description", "Vantorel"}, {"TargetPath", "/opt/dockhand/dockhand"}, {"WorkingDirectory", "/opt/dockhand"}}},
        {"two arguments joined by one blank", "/opt/dockhand/dockhand", {"--port", "8080"},
         {{"Arguments", "--port 8080"}, {"Description", "Vantorel"}, {"TargetPath", "/opt/dockhand/dockhand"},
          {"WorkingDirectory", "/opt/dockhand"}}},
        {"an argument with a blank stays unquoted", "/opt/dockhand/dockhand", {"--autoupdate-url", "http://a b"},
         {{"Arguments", "--autoupdate-url http://a b"}, {"Description", "Vantorel"},
          {"TargetPath", "/opt/dockhand/dockhand"}, {"WorkingDirectory", "/opt/dockhand"}}},
        {"one empty argument still sets Arguments", "/opt/dockhand/dockhand", {""},
         {{"Arguments", ""}, {"Description", "Vantorel"}, {"TargetPath", "/opt/dockhand/dockhand"},
          {"WorkingDirectory", "/opt/dockhand"}}},
        {"executable path unknown: first word of the command line", std::nullopt, {},
         {{"Description", "Vantorel"}, {"TargetPath", "dockhand"}, {"WorkingDirectory", "."}}},
        {"Windows path", "C:\\Program Files\\Zentavo\\dockhand.exe", {},
         {{"Description", "Vantorel"}, {"TargetPath", "C:\\Program Files\\Zentavo\\dockhand.exe"},
          {"WorkingDirectory", "C:\\Program Files\\Zentavo"}}},
        {"Windows path with forward slashes", "C:/Zentavo/dockhand.exe", {},
         {{"Description", "Vantorel"}, {"TargetPath", "C:/Zentavo/dockhand.exe"}, {"WorkingDirectory", "C:/Zentavo"}}},
        {"drive root keeps its separator", "C:\\dockhand.exe", {},
         {{"Description", "Vantorel"}, {"TargetPath", "C:\\dockhand.exe"}, {"WorkingDirectory", "C:\\"}}},
        {"file system root keeps its separator", "/dockhand", {},
         {{"Description", "Vantorel"}, {"TargetPath", "/dockhand"}, {"WorkingDirectory", "/"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(link);
        process.executable = c.executable;
        const auto enabled = enable(c.arguments);
        ASSERT_TRUE(enabled) << enabled.error().text();
        EXPECT_EQ(shortcut(), c.record);
    }
}

TEST_F(Autostart, ReplacesAnOlderShortcut) {
    struct Case {
        const char* label;
        std::string older;
    };
    // "WScript.Shell" opens an existing shortcut with its properties: only a
    // removal first drops the older Arguments.
    const Case cases[] = {
        {"shortcut of an earlier start",
         R"({"Arguments":"--port 1","Description":"Vantorel","TargetPath":"/old/dockhand","WorkingDirectory":"/old"})"},
        {"a file that is no shortcut", "not a shortcut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        support::writeFile(link, c.older);
        const auto enabled = enable();
        ASSERT_TRUE(enabled) << enabled.error().text();
        EXPECT_EQ(shortcut(), (standin::ShortcutRecord{{"Description", "Vantorel"},
                                                       {"TargetPath", "/opt/dockhand/dockhand"},
                                                       {"WorkingDirectory", "/opt/dockhand"}}));
    }
}

TEST_F(Autostart, ObjectsAreReleasedInReverseBeforeTheApartmentEnds) {
    const Events released = {"Release(IDispatch)", "Release(IUnknown)", "CoUninitialize"};
    const Events created = {"CoInitializeEx(0xA)", "CLSIDFromProgID(WScript.Shell)", "CoCreateInstance(21)",
                            "QueryInterface(IDispatch)"};
    struct Case {
        const char* label;
        void (*fault)(standin::AutomationStandin&, standin::WScriptShell&);
        std::string error;  // empty: success
        Events events;
        bool file;
    };
    auto concat = [](std::initializer_list<Events> parts) {
        Events all;
        for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const Case cases[] = {
        {"shortcut written", nullptr, "",
         concat({created,
                 {"CreateShortcut", "TargetPath", "WorkingDirectory", "Description", "Save", "Release(IDispatch)"},
                 released}),
         true},
        {"Save fails: success without a shortcut",
         [](standin::AutomationStandin& a, standin::WScriptShell&) { a.inject({.call = "Invoke(Save)", .hr = standin::kEAccessDenied}); }, "",
         concat({created,
                 {"CreateShortcut", "TargetPath", "WorkingDirectory", "Description", "Save", "Release(IDispatch)"},
                 released}),
         false},
        {"a property put fails: success all the same",
         [](standin::AutomationStandin& a, standin::WScriptShell&) {
             a.inject({.call = "GetIDsOfNames(TargetPath)", .hr = standin::kDispEUnknownName});
         },
         "",
         concat({created, {"CreateShortcut", "WorkingDirectory", "Description", "Save", "Release(IDispatch)"}, released}),
         true},
        {"CreateShortcut fails",
         [](standin::AutomationStandin& a, standin::WScriptShell&) {
             a.inject({.call = "Invoke(CreateShortcut)", .hr = standin::kDispEException, .description = u"path too long"});
         },
         "Exception occurred. (path too long)", concat({created, {"CreateShortcut"}, released}), false},
        {"no IDispatch",
         [](standin::AutomationStandin& a, standin::WScriptShell&) {
             a.inject({.call = "QueryInterface", .hr = standin::kENoInterface});
         },
         "No such interface supported", concat({created, {"Release(IUnknown)", "CoUninitialize"}}), false},
        {"WScript.Shell not registered",
         [](standin::AutomationStandin& a, standin::WScriptShell&) { a.unregisterObject("WScript.Shell"); },
         "Invalid class string",
         {"CoInitializeEx(0xA)", "CLSIDFromProgID(WScript.Shell)", "CLSIDFromString(WScript.Shell)", "CoUninitialize"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        standin::AutomationStandin sim;
        auto shellObject = standin::installWScriptShell(sim);
        if (c.fault != nullptr) c.fault(sim, *shellObject);
        // An older shortcut goes first, and stays gone when the new one fails.
        support::writeFile(link, "{}");
        const auto enabled = desktop::enableAutostart(shell, sim, process, {});
        if (c.error.empty()) {
            EXPECT_TRUE(enabled) << enabled.error().text();
        } else {
            ASSERT_FALSE(enabled);
            EXPECT_EQ(enabled.error().text(), c.error);
        }
        EXPECT_EQ(sim.events(), c.events);
        EXPECT_EQ(fs::exists(link), c.file);
    }
}

TEST_F(Autostart, DisableRemovesOnlyAnExistingShortcut) {
    struct Case {
        const char* label;
        bool present;
    };
    for (const Case& c : {Case{"shortcut present", true}, Case{"no shortcut", false}}) {
        SCOPED_TRACE(c.label);
        support::writeFile(folder / "other.lnk", "{}");
        if (c.present) support::writeFile(link, "{}");
        const auto disabled = desktop::disableAutoStart(shell);
        EXPECT_TRUE(disabled) << disabled.error().text();
        EXPECT_FALSE(fs::exists(link));
        EXPECT_TRUE(fs::exists(folder / "other.lnk"));
    }
}

TEST_F(Autostart, FailsWithoutAStartupFolderOrWhenTheOldShortcutStays) {
    struct Case {
        const char* label;
        void (*setup)(standin::ShellStandin&, const fs::path& link);
        std::string error;  // "<link>" stands for the shortcut's path
    };
    const Case cases[] = {
        {"shell has no Startup folder", [](standin::ShellStandin& s, const fs::path&) { s.makeUnavailable(); },
         "Could not get folder for startup shortcuts"},
        {"Startup folder missing", [](standin::ShellStandin&, const fs::path& l) { fs::remove(l.parent_path()); },
         "Could not get folder for startup shortcuts"},
        // A non-empty directory where the shortcut should be: root may remove
        // anything else.
        {"old shortcut cannot be removed",
         [](standin::ShellStandin&, const fs::path& l) { fs::create_directories(l / "inside"); },
         "remove <link>: Directory not empty"},
    };
    struct Operation {
        const char* name;
        errors::Status (*run)(Autostart&, standin::ShellStandin&);
    };
    const Operation operations[] = {
        {"enable",
         [](Autostart& t, standin::ShellStandin& s) {
             return desktop::enableAutostart(s, t.automation, t.process, {"--port", "1"});
         }},
        {"disable", [](Autostart&, standin::ShellStandin& s) { return desktop::disableAutoStart(s); }},
    };
    for (const Operation& op : operations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.label);
            fs::remove_all(folder);
            fs::create_directories(folder);
            standin::ShellStandin caseShell(folder);
            automation.clearRecord();
            c.setup(caseShell, link);
            std::string error = c.error;
            if (const auto at = error.find("<link>"); at != std::string::npos) error.replace(at, 6, link.string());
            const auto status = op.run(*this, caseShell);
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), error);
            EXPECT_EQ(automation.events(), Events{});
        }
    }
}

TEST_F(Autostart, SyncFollowsTheOption) {
    platform::Ports ports;
    ports.shell = std::make_shared<standin::ShellStandin>(folder);
    auto sim = std::make_shared<standin::AutomationStandin>();
    (void)standin::installWScriptShell(*sim);
    ports.automation = sim;
    ports.process = std::make_shared<FakeProcess>();

    const auto on = desktop::syncAutostart(ports, {"--tls-port", "9443"}, true);
    ASSERT_TRUE(on) << on.error().text();
    EXPECT_EQ(shortcut(), (standin::ShortcutRecord{{"Arguments", "--tls-port 9443"},
                                                   {"Description", "Vantorel"},
                                                   {"TargetPath", "/opt/dockhand/dockhand"},
                                                   {"WorkingDirectory", "/opt/dockhand"}}));
    const auto off = desktop::syncAutostart(ports, {"--tls-port", "9443"}, false);
    ASSERT_TRUE(off) << off.error().text();
    EXPECT_FALSE(fs::exists(link));
}

}  // namespace
