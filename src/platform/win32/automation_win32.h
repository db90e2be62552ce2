/*
 * Declares the Windows automation port: each member forwards to the matching COM, OLE or Win32
 * call and returns a failing HRESULT as the unexpected value.
 */
#pragma once

// The automation port on Windows: COM and OLE automation, forwarded.

#include "platform/automation.h"

namespace platform::win32 {

class AutomationWin32 final : public Automation {
public:
    [[nodiscard]] HResult coInitializeEx(std::uint32_t coinit) override;
    void coUninitialize() override;
    [[nodiscard]] HrResult<Guid> clsidFromProgID(std::u16string_view progId) override;
    [[nodiscard]] HrResult<Guid> clsidFromString(std::u16string_view text) override;
    [[nodiscard]] HrResult<std::unique_ptr<Unknown>> coCreateInstance(const Guid& clsid,
                                                                     std::uint32_t context) override;
    [[nodiscard]] std::uint32_t userDefaultLCID() override;
    // This failure is a GetLastError code, not an HRESULT.
    [[nodiscard]] std::expected<std::u16string, std::uint32_t> formatMessage(std::uint32_t code,
                                                                              std::uint32_t languageId) override;
};

}  // namespace platform::win32
