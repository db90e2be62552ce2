#pragma once

// The machine data of a Linux host dressed as a Windows terminal: the
// registry holds one value, HKLM\SOFTWARE\Microsoft\Cryptography\MachineGuid,
// whose text is /etc/machine-id, and the adapters are the host's own with
// their hardware addresses (the loopback adapter without one, as on Windows).
// A test can replace either answer or make it fail.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/machine.h"

namespace platform::standin {

class MachineStandin : public MachineInfo {
public:
    struct Request {
        std::u16string key;
        std::u16string name;
        std::uint32_t access = 0;
    };

    explicit MachineStandin(std::filesystem::path machineIdFile = "/etc/machine-id");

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
    std::filesystem::path machineIdFile_;
    mutable std::mutex mutex_;
    std::optional<std::expected<RegistryValue, RegistryFailure>> machineGuid_;
    std::optional<std::expected<std::vector<HardwareAddress>, std::uint32_t>> adapters_;
    std::optional<Request> lastRequest_;
};

}  // namespace platform::standin
