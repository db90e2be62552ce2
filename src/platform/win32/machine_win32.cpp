#include "platform/win32/machine_win32.h"

// winsock2.h before windows.h: the IP helper's records use its address types.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "handles/unique_any.h"

namespace platform::win32 {

namespace {

using UniqueKey = handles::UniqueAny<HKEY, RegCloseKey>;

// char16_t and wchar_t are both UTF-16 units on Windows.
std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

}  // namespace

std::expected<RegistryValue, RegistryFailure> MachineWin32::readLocalMachineValue(std::u16string_view key,
                                                                                  std::u16string_view name,
                                                                                  std::uint32_t access) {
    HKEY opened = nullptr;
    const LSTATUS openStatus = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(key).c_str(), 0, access, &opened);
    if (openStatus != ERROR_SUCCESS) {
        return std::unexpected(RegistryFailure{RegistryCall::openKey, static_cast<std::uint32_t>(openStatus)});
    }
    const UniqueKey owner(opened);
    const std::wstring valueName = wide(name);

    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(owner.get(), valueName.c_str(), nullptr, &type, nullptr, &size);
    RegistryValue value;
    // The value can grow between the size query and the read: ask again with the new size.
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        value.data.resize(size);
        status = RegQueryValueExW(owner.get(), valueName.c_str(), nullptr, &type, value.data.data(), &size);
        if (status == ERROR_SUCCESS) {
            value.data.resize(size);
            value.type = type;
            return value;
        }
    }
    return std::unexpected(RegistryFailure{RegistryCall::queryValue, static_cast<std::uint32_t>(status)});
}

std::expected<std::vector<HardwareAddress>, std::uint32_t> MachineWin32::adapterAddresses(std::uint32_t family,
                                                                                        std::uint32_t flags) {
    // The records hold pointers and 64-bit members: keep the buffer aligned for them.
    std::unique_ptr<std::max_align_t[]> buffer;
    ULONG capacity = 0;
    ULONG size = 0;
    ULONG status = GetAdaptersAddresses(family, flags, nullptr, nullptr, &size);
    // The list can grow between the size query and the read: grow the buffer while it does.
    while (status == ERROR_BUFFER_OVERFLOW && size > capacity) {
        const std::size_t units = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        buffer = std::make_unique<std::max_align_t[]>(units);
        capacity = static_cast<ULONG>(units * sizeof(std::max_align_t));
        size = capacity;
        status = GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()),
                                      &size);
    }
    if (status != ERROR_SUCCESS) {
        return std::unexpected(static_cast<std::uint32_t>(status));
    }
    std::vector<HardwareAddress> addresses;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter != nullptr;
         adapter = adapter->Next) {
        const std::size_t length = std::min<std::size_t>(adapter->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
        addresses.emplace_back(adapter->PhysicalAddress, adapter->PhysicalAddress + length);
    }
    return addresses;
}

}  // namespace platform::win32
