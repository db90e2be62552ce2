#pragma once

// The data that identify the terminal: the machine identifier Windows keeps
// in its registry, the operating-system name and the adapters' hardware
// addresses. Read afresh on every call; nothing is cached.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"
#include "json/json.h"
#include "logging/logger.h"
#include "platform/machine.h"

namespace app {

struct MachineData {
    std::string id;                 // "uuid": empty when it cannot be read
    std::string os;                 // "os": always "windows"
    std::vector<std::string> macs;  // "mac": never null
};

void writeJson(json::Writer& w, const MachineData& data);

// MachineGuid under HKLM\SOFTWARE\Microsoft\Cryptography, read in the 64-bit
// view: its text up to the first NUL, or an error when the key cannot be
// opened or the value is missing or not text.
[[nodiscard]] errors::Result<std::string> lookupMachineId(platform::MachineInfo& machine);

// Never fails: an unreadable identifier is empty and logged ("looking-up machine ID").
[[nodiscard]] MachineData getMachineData(platform::MachineInfo& machine, logging::Logger& log);

// The adapters' hardware addresses in the system's order, those without one
// left out; an unreadable list is empty and logged ("listing network interfaces").
[[nodiscard]] std::vector<std::string> listMacAddresses(platform::MachineInfo& machine, logging::Logger& log);

// "01:23:45:67:89:ab": two lower-case hexadecimal digits per byte, colon-separated.
[[nodiscard]] std::string hardwareAddressText(std::span<const std::uint8_t> address);

}  // namespace app
