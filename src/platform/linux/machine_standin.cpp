#include "platform/linux/machine_standin.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/utf16.h"
#include "handles/unique_any.h"

namespace platform::standin {

namespace {

// Win32 codes the simulated calls answer with.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorGenFailure = 31;

constexpr std::u16string_view kCryptographyKey = u"SOFTWARE\\Microsoft\\Cryptography";
constexpr std::u16string_view kMachineGuid = u"MachineGuid";

// Registry names compare without regard to letter case.
bool sameName(std::u16string_view a, std::u16string_view b) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    return std::ranges::equal(a, b, [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

std::expected<std::vector<HardwareAddress>, std::uint32_t> hostAdapters() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return std::unexpected(errno == ENOMEM ? kErrorNotEnoughMemory : kErrorGenFailure);
    }
    const handles::UniqueAny<ifaddrs*, freeifaddrs> list(raw);
    std::vector<HardwareAddress> addresses;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) {
            continue;
        }
        // Windows gives its loopback adapter no hardware address; Linux gives lo six zero bytes.
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) {
            addresses.emplace_back();
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
        addresses.emplace_back(link->sll_addr, link->sll_addr + length);
    }
    return addresses;
}

}  // namespace

MachineStandin::MachineStandin(std::string_view machineGuid) : machineGuid_(textValue(kRegSz, toUtf16(machineGuid))) {}

RegistryValue MachineStandin::textValue(std::uint32_t type, std::u16string_view text) {
    RegistryValue value{type, {}};
    for (const char16_t unit : text) {
        value.data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        value.data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    value.data.insert(value.data.end(), {0, 0});
    return value;
}

std::expected<RegistryValue, RegistryFailure> MachineStandin::readLocalMachineValue(std::u16string_view key,
                                                                             std::u16string_view name,
                                                                             std::uint32_t access) {
    const std::lock_guard lock(mutex_);
    lastRequest_ = Request{std::u16string(key), std::u16string(name), access};
    if (!sameName(key, kCryptographyKey)) {
        return std::unexpected(RegistryFailure{RegistryCall::openKey, kErrorFileNotFound});
    }
    if (!sameName(name, kMachineGuid)) {
        return std::unexpected(RegistryFailure{RegistryCall::queryValue, kErrorFileNotFound});
    }
    return machineGuid_;
}

std::expected<std::vector<HardwareAddress>, std::uint32_t> MachineStandin::adapterAddresses(std::uint32_t,
                                                                                   std::uint32_t) {
    {
        const std::lock_guard lock(mutex_);
        if (adapters_) {
            return *adapters_;
        }
    }
    return hostAdapters();
}

void MachineStandin::setMachineGuid(std::expected<RegistryValue, RegistryFailure> value) {
    const std::lock_guard lock(mutex_);
    machineGuid_ = std::move(value);
}

void MachineStandin::setAdapters(std::expected<std::vector<HardwareAddress>, std::uint32_t> adapters) {
    const std::lock_guard lock(mutex_);
    adapters_ = std::move(adapters);
}

std::optional<MachineStandin::Request> MachineStandin::lastRequest() const {
    const std::lock_guard lock(mutex_);
    return lastRequest_;
}

}  // namespace platform::standin
