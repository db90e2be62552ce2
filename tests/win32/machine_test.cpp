// The machine-data port against the real registry and adapter list (under
// Wine in the harness): values and codes, never Windows message texts.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/utf16.h"
#include "platform/win32/machine_win32.h"
#include "handles/unique_any.h"

namespace {

using platform::RegistryCall;

constexpr std::u16string_view kCryptography = u"SOFTWARE\\Microsoft\\Cryptography";
constexpr std::uint32_t kAccess = platform::kKeyQueryValue | platform::kKeyWow64_64Key;

std::string textUpToNul(const std::vector<std::uint8_t>& data) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        units += unit;
    }
    return platform::toUtf8(units);
}

TEST(MachineWin32, MachineGuidIsAGuidText) {
    platform::win32::MachineWin32 machine;
    const auto value = machine.readLocalMachineValue(kCryptography, u"MachineGuid", kAccess);
    ASSERT_TRUE(value.has_value()) << "call " << static_cast<int>(value.error().call) << " code "
                                   << value.error().code;
    EXPECT_EQ(value->type, platform::kRegSz);
    EXPECT_EQ(value->data.size() % 2, 0u);
    const std::string text = textUpToNul(value->data);
    EXPECT_EQ(value->data.size(), 2 * (text.size() + 1)) << "stored with one terminating NUL";
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(text[i], '-') << text;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[i]))) << text;
        }
    }
}

TEST(MachineWin32, MissingKeyAndValueGiveTheirCallAndCode) {
    platform::win32::MachineWin32 machine;
    const auto key = machine.readLocalMachineValue(u"SOFTWARE\\Dockhand\\NoSuchKey", u"MachineGuid", kAccess);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().call, RegistryCall::openKey);
    EXPECT_EQ(key.error().code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));

    const auto value = machine.readLocalMachineValue(kCryptography, u"NoSuchValue", kAccess);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().call, RegistryCall::queryValue);
    EXPECT_EQ(value.error().code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

// A key of the test's own under HKLM, removed again at the end.
class OwnKey : public ::testing::Test {
protected:
    static constexpr const wchar_t* kPath = L"SOFTWARE\\DockhandMachineTest";

    void SetUp() override {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        key_.reset(key);
    }
    void TearDown() override {
        key_.reset();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kPath, KEY_WOW64_64KEY, 0);
    }

    void set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExW(key_.get(), name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }

    handles::UniqueAny<HKEY, RegCloseKey> key_;
};

TEST_F(OwnKey, ValuesComeBackWithTheirTypeAndAllTheirBytes) {
    const DWORD number = 0x01020304;
    set(L"Number", REG_DWORD, &number, sizeof number);
    const std::wstring longText(5000, L'x');
    set(L"Long", REG_EXPAND_SZ, longText.c_str(), static_cast<DWORD>((longText.size() + 1) * sizeof(wchar_t)));
    set(L"Empty", REG_SZ, nullptr, 0);

    platform::win32::MachineWin32 machine;
    const std::u16string key = u"SOFTWARE\\DockhandMachineTest";
    const auto dword = machine.readLocalMachineValue(key, u"Number", kAccess);
    ASSERT_TRUE(dword.has_value());
    EXPECT_EQ(dword->type, platform::kRegDword);
    EXPECT_EQ(dword->data, (std::vector<std::uint8_t>{4, 3, 2, 1}));

    const auto text = machine.readLocalMachineValue(key, u"Long", kAccess);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->type, platform::kRegExpandSz);
    EXPECT_EQ(text->data.size(), 10002u);
    EXPECT_EQ(textUpToNul(text->data), std::string(5000, 'x'));

    const auto empty = machine.readLocalMachineValue(key, u"Empty", kAccess);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->type, platform::kRegSz);
    EXPECT_TRUE(empty->data.empty());
}

// The host's hardware addresses as Linux shows them (through Wine's Z: drive),
// loopback left out; empty when the test does not run under Wine.
std::vector<std::string> hostAddresses() {
    std::vector<std::string> addresses;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("Z:\\sys\\class\\net", error)) {
        auto read = [&](const char* name) {
            std::string value;
            std::ifstream(entry.path() / name) >> value;
            return value;
        };
        if (read("type") != "772" && read("addr_len") == "6") {
            addresses.push_back(read("address"));
        }
    }
    return addresses;
}

std::string addressText(const platform::HardwareAddress& address) {
    std::string text;
    for (const auto byte : address) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += text.empty() ? "" : ":";
        text += hex;
    }
    return text;
}

TEST(MachineWin32, AdaptersHaveTheHostsHardwareAddresses) {
    platform::win32::MachineWin32 machine;
    const auto adapters = machine.adapterAddresses(platform::kAfUnspec, platform::kGaaFlagIncludePrefix);
    ASSERT_TRUE(adapters.has_value()) << "code " << adapters.error();
    std::vector<std::string> seen;
    for (const auto& address : *adapters) {
        EXPECT_LE(address.size(), static_cast<std::size_t>(MAX_ADAPTER_ADDRESS_LENGTH));
        seen.push_back(addressText(address));
    }
    for (const auto& host : hostAddresses()) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), host), seen.end())
            << host << " missing from " << ::testing::PrintToString(seen);
    }
}

}  // namespace
