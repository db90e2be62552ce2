// The automation port against real COM (Wine in the harness): objects by
// ProgID, calls and property puts by name, an object as an answer, and the
// failure texts. Codes and forms are asserted, never Windows wording.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/automation.h"
#include "platform/win32/automation_win32.h"

namespace {

using platform::Variant;

constexpr platform::HResult kClassString = static_cast<platform::HResult>(0x800401F3);  // CO_E_CLASSSTRING
constexpr platform::HResult kUnknownName = static_cast<platform::HResult>(0x80020006);  // DISP_E_UNKNOWNNAME

class Automation : public ::testing::Test {
protected:
    platform::win32::AutomationWin32 com;
    const platform::Apartment apartment{com};
};

TEST_F(Automation, DrivesTheShellObjectByName) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("dockhand-automation-" + std::to_string(GetCurrentProcessId()) + ".lnk");
    std::filesystem::remove(path);

    auto shell = platform::createObject(com, "WScript.Shell");
    ASSERT_TRUE(shell) << shell.error().text();
    auto dispatch = platform::queryDispatch(com, **shell);
    ASSERT_TRUE(dispatch) << dispatch.error().text();

    const Variant target[] = {Variant::ofText(path.string())};
    auto created = platform::callMethod(com, **dispatch, "CreateShortcut", target);
    ASSERT_TRUE(created) << created.error().text();
    const auto shortcut = created->asObject();
    ASSERT_NE(shortcut, nullptr) << *created;

    ASSERT_TRUE(platform::putProperty(com, *shortcut, "TargetPath", Variant::ofText("C:\\windows\\notepad.exe")));
    ASSERT_TRUE(platform::putProperty(com, *shortcut, "Description", Variant::ofText("dockhand \xC4\x8D" "ekis")));
    auto saved = platform::callMethod(com, *shortcut, "Save");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
}

TEST_F(Automation, AnswersTextAsABstr) {
    auto shell = platform::createObject(com, "WScript.Shell");
    ASSERT_TRUE(shell) << shell.error().text();
    auto dispatch = platform::queryDispatch(com, **shell);
    ASSERT_TRUE(dispatch);
    const Variant input[] = {Variant::ofText("a%DOCKHAND_AUTOMATION_TEST%b")};
    SetEnvironmentVariableW(L"DOCKHAND_AUTOMATION_TEST", L"\u010D");
    auto expanded = platform::callMethod(com, **dispatch, "ExpandEnvironmentStrings", input);
    ASSERT_TRUE(expanded) << expanded.error().text();
    const std::u16string* text = expanded->asBstr();
    ASSERT_NE(text, nullptr) << *expanded;
    // The port keeps the BSTR's own length; Wine's answer counts its terminator.
    EXPECT_EQ(text->substr(0, text->find(u'\0')), u"a\u010Db");
}

TEST_F(Automation, UnknownMethodFailsWithItsCode) {
    auto shell = platform::createObject(com, "WScript.Shell");
    ASSERT_TRUE(shell);
    auto dispatch = platform::queryDispatch(com, **shell);
    ASSERT_TRUE(dispatch);
    auto answer = platform::callMethod(com, **dispatch, "NoSuchMethod");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), platform::resultText(com, kUnknownName));
}

TEST_F(Automation, UnregisteredDriverFailsWithTheSecondLookup) {
    const auto byString = com.clsidFromString(u"POS.SA97");
    ASSERT_FALSE(byString);
    EXPECT_EQ(byString.error(), kClassString);

    auto created = platform::createObject(com, "POS.SA97");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), platform::resultText(com, byString.error()));

    // Wine has no message for this code: the text says why.
    const auto message = com.formatMessage(static_cast<std::uint32_t>(kClassString), platform::kLangNeutral);
    ASSERT_FALSE(message) << "the system now has a message for CO_E_CLASSSTRING";
    EXPECT_EQ(created.error().text(), "error -2147221005 (FormatMessage failed with: " +
                                          platform::win32ErrorText(com, message.error()) + ")");
}

}  // namespace
