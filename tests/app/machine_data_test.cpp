#include "app/machine_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "platform/linux/machine_standin.h"

namespace {

using support::CapturedLog;
using support::errorEntry;
using support::LoggedEntry;
using platform::RegistryCall;
using platform::RegistryFailure;
using platform::RegistryValue;
using platform::standin::MachineStandin;

RegistryValue bytesValue(std::uint32_t type, std::vector<std::uint8_t> data) {
    return RegistryValue{type, std::move(data)};
}

std::string json(const app::MachineData& data) {
    json::Writer w;
    app::writeJson(w, data);
    return w.result().value();
}

TEST(MachineData, IdentifierFromTheRegistryValue) {
    struct Case {
        const char* label;
        std::expected<RegistryValue, RegistryFailure> value;
        std::string uuid;
        std::vector<LoggedEntry> log;
    };
    const std::string openFailed = R"(opening registry key HKLM\SOFTWARE\Microsoft\Cryptography failed with winapi error #2)";
    const Case cases[] = {
        {"REG_SZ", MachineStandin::textValue(platform::kRegSz, u"c0ffee00-1234-5678-9abc-def012345678"),
         "c0ffee00-1234-5678-9abc-def012345678", {}},
        {"REG_EXPAND_SZ is not expanded", MachineStandin::textValue(platform::kRegExpandSz, u" %SystemRoot% Abc "),
         " %SystemRoot% Abc ", {}},
        {"text ends at the first NUL", MachineStandin::textValue(platform::kRegSz, std::u16string(u"ab\0cd", 5)), "ab", {}},
        {"without a terminating NUL", bytesValue(platform::kRegSz, {'i', 0, 'd', 0}), "id", {}},
        {"an odd last byte is dropped", bytesValue(platform::kRegSz, {'i', 0, 'd', 0, 'x'}), "id", {}},
        {"non-ASCII text", MachineStandin::textValue(platform::kRegSz, u"\u00e9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80", {}},
        {"unpaired surrogate", MachineStandin::textValue(platform::kRegSz, u"a\xD800z"), "a\xEF\xBF\xBDz", {}},
        {"empty value, no bytes", bytesValue(platform::kRegSz, {}), "", {}},
        {"empty value, only the NUL", MachineStandin::textValue(platform::kRegSz, u""), "", {}},
        {"REG_DWORD is not text", bytesValue(platform::kRegDword, {1, 0, 0, 0}), "",
         {errorEntry("looking-up machine ID", {{"error", "registry value MachineGuid has type 4, not text"}})}},
        {"REG_BINARY is not text", MachineStandin::textValue(platform::kRegBinary, u"abc"), "",
         {errorEntry("looking-up machine ID", {{"error", "registry value MachineGuid has type 3, not text"}})}},
        {"value missing", std::unexpected(RegistryFailure{RegistryCall::queryValue, 2}), "",
         {errorEntry("looking-up machine ID",
                     {{"error", "reading registry value MachineGuid failed with winapi error #2"}})}},
        {"key cannot be opened", std::unexpected(RegistryFailure{RegistryCall::openKey, 2}), "",
         {errorEntry("looking-up machine ID", {{"error", openFailed}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MachineStandin machine;
        machine.setMachineGuid(c.value);
        machine.setAdapters(std::vector<platform::HardwareAddress>{});
        CapturedLog log;
        const app::MachineData data = app::getMachineData(machine, log.logger());
        EXPECT_EQ(data.id, c.uuid);
        EXPECT_EQ(data.os, "windows");
        EXPECT_EQ(log.entries(), c.log);

        const auto id = app::lookupMachineId(machine);
        EXPECT_EQ(id.has_value(), c.log.empty());
        EXPECT_EQ(id.value_or(""), c.uuid);
    }
}

TEST(MachineData, AsksForTheMachineGuidInThe64BitView) {
    MachineStandin machine;
    machine.setMachineGuid(MachineStandin::textValue(platform::kRegSz, u"x"));
    ASSERT_TRUE(app::lookupMachineId(machine).has_value());
    const auto request = machine.lastRequest();
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(request->key == u"SOFTWARE\\Microsoft\\Cryptography");
    EXPECT_TRUE(request->name == u"MachineGuid");
    EXPECT_EQ(request->access, 0x101u);
}

TEST(MachineData, HardwareAddresses) {
    struct Case {
        const char* label;
        std::expected<std::vector<platform::HardwareAddress>, std::uint32_t> adapters;
        std::vector<std::string> macs;
        std::vector<LoggedEntry> log;
    };
    const Case cases[] = {
        {"no adapters", std::vector<platform::HardwareAddress>{}, {}, {}},
        {"loopback and tunnel without address are skipped, a down adapter is kept",
         std::vector<platform::HardwareAddress>{{}, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, {}, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
         {"00:1a:2b:3c:4d:5e", "aa:bb:cc:dd:ee:ff"}, {}},
        {"duplicates stay, in the system's order",
         std::vector<platform::HardwareAddress>{{2, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 9}, {2, 0, 0, 0, 0, 1}},
         {"02:00:00:00:00:01", "01:00:00:00:00:09", "02:00:00:00:00:01"}, {}},
        {"other lengths", std::vector<platform::HardwareAddress>{{0x0f}, {0, 1, 2, 3, 4, 5, 6, 0xfe}},
         {"0f", "00:01:02:03:04:05:06:fe"}, {}},
        {"list cannot be read", std::unexpected(std::uint32_t{8}), {},
         {errorEntry("listing network interfaces",
                     {{"error", "GetAdaptersAddresses failed with winapi error #8"}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MachineStandin machine;
        machine.setMachineGuid(MachineStandin::textValue(platform::kRegSz, u"id"));
        machine.setAdapters(c.adapters);
        CapturedLog log;
        const app::MachineData data = app::getMachineData(machine, log.logger());
        EXPECT_EQ(data.macs, c.macs);
        EXPECT_EQ(log.entries(), c.log);
    }
}

TEST(MachineData, JsonForm) {
    EXPECT_EQ(json({"", "windows", {}}), R"({"uuid":"","os":"windows","mac":[]})");
    EXPECT_EQ(json({"a<b", "windows", {"00:01:02:03:04:05", "0a:0b:0c:0d:0e:0f"}}),
              R"({"uuid":"a\u003cb","os":"windows","mac":["00:01:02:03:04:05","0a:0b:0c:0d:0e:0f"]})");
}

// The stand-in's MachineGuid is what its terminal names, never the host's.
TEST(StandInMachine, IdentifierIsTheOneItIsGiven) {
    struct Case {
        const char* label;
        MachineStandin machine;
        std::string id;
    };
    Case cases[] = {
        {"built-in", MachineStandin(), std::string(platform::standin::kBuiltInMachineGuid)},
        {"given", MachineStandin("3d1219c7c4c5404aaa1f6d2a48adfda4"), "3d1219c7c4c5404aaa1f6d2a48adfda4"},
        {"non-ASCII, kept as it is", MachineStandin(" Zo\u00eb "), " Zo\u00eb "},
        {"empty", MachineStandin(""), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto value = c.machine.readLocalMachineValue(u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid", 0x101);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, platform::kRegSz);
        EXPECT_EQ(app::lookupMachineId(c.machine).value(), c.id);
    }
}

TEST(StandInMachine, OnlyTheCryptographyKeyAndItsValueExist) {
    MachineStandin machine;
    machine.setMachineGuid(MachineStandin::textValue(platform::kRegSz, u"x"));
    const auto otherKey = machine.readLocalMachineValue(u"SOFTWARE\\Other", u"MachineGuid", 0x101);
    ASSERT_FALSE(otherKey.has_value());
    EXPECT_EQ(otherKey.error().call, RegistryCall::openKey);
    EXPECT_EQ(otherKey.error().code, 2u);
    const auto otherValue = machine.readLocalMachineValue(u"software\\microsoft\\CRYPTOGRAPHY", u"Other", 0x101);
    ASSERT_FALSE(otherValue.has_value());
    EXPECT_EQ(otherValue.error().call, RegistryCall::queryValue);
    EXPECT_TRUE(machine.readLocalMachineValue(u"software\\microsoft\\CRYPTOGRAPHY", u"machineguid", 0x101));
}

// The host's adapters as /sys/class/net shows them, in index order: those of
// the loopback type have no address, as on Windows.
std::vector<std::string> sysfsAddresses() {
    std::vector<std::pair<int, std::string>> indexed;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        auto read = [&](const char* name) {
            std::string value;
            std::ifstream(entry.path() / name) >> value;
            return value;
        };
        const bool loopback = read("type") == "772";
        const std::string address = read("address");
        if (!loopback && !address.empty() && read("addr_len") != "0") {
            indexed.emplace_back(std::stoi(read("ifindex")), address);
        }
    }
    std::sort(indexed.begin(), indexed.end());
    std::vector<std::string> addresses;
    for (auto& [index, address] : indexed) {
        addresses.push_back(std::move(address));
    }
    return addresses;
}

TEST(StandInMachine, HostAdaptersWithTheirHardwareAddresses) {
    if (!std::filesystem::is_directory("/sys/class/net")) {
        GTEST_SKIP() << "no /sys/class/net here (sysfs not mounted): nothing to hold the adapters against";
    }
    MachineStandin machine;
    CapturedLog log;
    const auto macs = app::listMacAddresses(machine, log.logger());
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(macs, sysfsAddresses());
    EXPECT_EQ(std::count(macs.begin(), macs.end(), "00:00:00:00:00:00"), 0) << "the loopback adapter is listed";
}

}  // namespace
