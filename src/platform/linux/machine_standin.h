#pragma once

// The machine data of a Linux host dressed as a Windows terminal: the
// registry holds one value, HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid,
// the terminal's identifier as its description gives it (the built-in
// terminal's is kBuiltInMachineGuid), and the adapters are the host's own with
// their hardware addresses (the loopback adapter without one, as on Windows).
// A test can replace either answer or make it fail.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine.h"

namespace platform::standin {

// The identifier of a terminal whose description names none: fixed, so that
// the simulated terminal is the same machine wherever it runs.
inline constexpr std::string_view kBuiltInMachineGuid = "6f0d3c1a-94b2-4e57-8a1d-2c9e7b5f3a40";

class MachineStandin : public MachineInfo {
public:
    struct Request {
        std::u16string key;
        std::u16string name;
        std::uint32_t access = 0;
    };

    // MachineGuid holds `machineGuid` (UTF-8) as REG_SZ.
    explicit MachineStandin(std::string_view machineGuid = kBuiltInMachineGuid);

    [[nodiscard]] std::expected<RegistryValue, RegistryFailure> readLocalMachineValue(
        std::u16string_view key, std::u16string_view name, std::uint32_t access) override;
    [[nodiscard]] std::expected<std::vector<HardwareAddress>, std::uint32_t> adapterAddresses(
        std::uint32_t family, std::uint32_t flags) override;

    // The MachineGuid value from now on: a value of any type, or a failure.
    void setMachineGuid(std::expected<RegistryValue, RegistryFailure> value);
    // The adapter list from now on, or the failure code of the call.
    void setAdapters(std::expected<std::vector<HardwareAddress>, std::uint32_t> adapters);

    // The arguments of the last registry read, if any.
    [[nodiscard]] std::optional<Request> lastRequest() const;

    // A value of the given type holding text as UTF-16 with its terminating NUL, as Windows stores it.
    [[nodiscard]] static RegistryValue textValue(std::uint32_t type, std::u16string_view text);

private:
    mutable std::mutex mutex_;
    std::expected<RegistryValue, RegistryFailure> machineGuid_;
    std::optional<std::expected<std::vector<HardwareAddress>, std::uint32_t>> adapters_;
    std::optional<Request> lastRequest_;
};

}  // namespace platform::standin
