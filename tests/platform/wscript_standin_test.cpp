// The simulated "WScript.Shell": shortcut objects that keep what is put on
// them, open an existing record, and fail to save like the shell does.

#include "platform/linux/wscript_standin.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/automation.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace standin = platform::standin;
using platform::Variant;

class WScriptStandin : public ::testing::Test {
protected:

    // The shell's IDispatch, as the service obtains it.
    std::unique_ptr<platform::Dispatch> shellDispatch() {
        auto object = platform::createObject(sim, "WScript.Shell");
        EXPECT_TRUE(object) << object.error().text();
        auto dispatch = platform::queryDispatch(sim, **object);
        EXPECT_TRUE(dispatch) << dispatch.error().text();
        return std::move(*dispatch);
    }

    std::shared_ptr<platform::Dispatch> createShortcut(platform::Dispatch& shell, const fs::path& path) {
        const Variant argument[] = {Variant::ofText(path.string())};
        auto made = platform::callMethod(sim, shell, "CreateShortcut", argument);
        EXPECT_TRUE(made) << made.error().text();
        return made ? made->asObject() : nullptr;
    }

    support::TempDir dir{"dockhand-wscript"};
    fs::path root = dir.path();
    standin::AutomationStandin sim;
    std::shared_ptr<standin::WScriptShell> wscript = standin::installWScriptShell(sim);
    const platform::Apartment apartment{sim};
};

TEST_F(WScriptStandin, SavesEveryPropertyPutAndReopensIt) {
    const fs::path link = root / "a.lnk";
    auto shell = shellDispatch();
    {
        auto shortcut = createShortcut(*shell, link);
        ASSERT_NE(shortcut, nullptr);
        ASSERT_TRUE(platform::putProperty(sim, *shortcut, "targetpath", Variant::ofText("C:\\x\\a.exe")));
        ASSERT_TRUE(platform::putProperty(sim, *shortcut, "WindowStyle", Variant::ofI4(7)));
        ASSERT_TRUE(platform::putProperty(sim, *shortcut, "Hint", Variant::ofText("kept <too>")));
        ASSERT_TRUE(platform::callMethod(sim, *shortcut, "Save"));
    }
    const standin::ShortcutRecord first = {{"Hint", "kept <too>"}, {"TargetPath", "C:\\x\\a.exe"}, {"WindowStyle", "I4(7)"}};
    EXPECT_EQ(standin::readShortcut(link), first);

    // Opened again, the shortcut starts from what was saved.
    auto again = createShortcut(*shell, link);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(platform::putProperty(sim, *again, "Description", Variant::ofText("d")));
    ASSERT_TRUE(platform::callMethod(sim, *again, "Save"));
    standin::ShortcutRecord second = first;
    second.emplace("Description", "d");
    EXPECT_EQ(standin::readShortcut(link), second);
    EXPECT_EQ(wscript->saved(), (std::vector<std::string>{link.string(), link.string()}));
}

TEST_F(WScriptStandin, SaveFailsLikeTheShell) {
    struct Case {
        const char* label;
        fs::path link;
        bool inject;
        std::string error;
    };
    const Case cases[] = {
        {"folder missing", root / "missing" / "a.lnk", false, "The system cannot find the path specified."},
        {"injected", root / "a.lnk", true, "Access is denied."},
    };
    auto shell = shellDispatch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.inject) sim.inject({.call = "Invoke(Save)", .hr = standin::kEAccessDenied});
        auto shortcut = createShortcut(*shell, c.link);
        ASSERT_NE(shortcut, nullptr);
        const auto saved = platform::callMethod(sim, *shortcut, "Save");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().text(), c.error);
        EXPECT_FALSE(fs::exists(c.link));
    }
    EXPECT_TRUE(wscript->saved().empty());
}

}  // namespace
