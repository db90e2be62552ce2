#pragma once

// The machine-data port on Windows: the registry and the IP helper's adapter list.

#include "platform/machine.h"

namespace platform::win32 {

class MachineWin32 final : public MachineInfo {
public:
    [[nodiscard]] std::expected<RegistryValue, RegistryFailure> readLocalMachineValue(
        std::u16string_view key, std::u16string_view name, std::uint32_t access) override;
    [[nodiscard]] std::expected<std::vector<HardwareAddress>, std::uint32_t> adapterAddresses(
        std::uint32_t family, std::uint32_t flags) override;
};

}  // namespace platform::win32
