#pragma once

// What identifies the terminal: a registry value and the network adapters'
// hardware addresses. The port only forwards to the Windows calls: which key
// and value, which types count as text, how a failure reads and which
// adapters are listed are the caller's rules.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Registry access rights and value types the caller uses.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

// GetAdaptersAddresses arguments.
inline constexpr std::uint32_t kAfUnspec = 0;
inline constexpr std::uint32_t kGaaFlagIncludePrefix = 0x0010;

struct RegistryValue {
    std::uint32_t type = 0;
    // The value's bytes as stored; for the text types little-endian UTF-16,
    // usually with a terminating NUL.
    std::vector<std::uint8_t> data;
};

enum class RegistryCall { openKey, queryValue };

// The call that failed and the status code it returned.
struct RegistryFailure {
    RegistryCall call = RegistryCall::openKey;
    std::uint32_t code = 0;
};

// One adapter's hardware address: the first PhysicalAddressLength bytes of
// PhysicalAddress, possibly none.
using HardwareAddress = std::vector<std::uint8_t>;

class MachineInfo {
public:
    virtual ~MachineInfo() = default;

    // RegOpenKeyExW under HKEY_LOCAL_MACHINE with `access`, RegQueryValueExW of
    // `name` for its type and all its bytes, RegCloseKey; the key is closed on
    // every path once it was opened.
    [[nodiscard]] virtual std::expected<RegistryValue, RegistryFailure> readLocalMachineValue(
        std::u16string_view key, std::u16string_view name, std::uint32_t access) = 0;

    // GetAdaptersAddresses with `family` and `flags`, its buffer sized by the
    // call itself: every adapter's hardware address in the order of the list,
    // or the call's error code.
    [[nodiscard]] virtual std::expected<std::vector<HardwareAddress>, std::uint32_t> adapterAddresses(
        std::uint32_t family, std::uint32_t flags) = 0;
};

}  // namespace platform
