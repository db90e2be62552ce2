#pragma once

// The tray port on Windows: user32 and shell32, every handle in an owner of
// its own. The window, its class and the menu live as long as this object
// unless the tray releases them first; loaded icons live as long as it.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace platform::win32 {

class TrayWin32 final : public Tray {
public:
    TrayWin32();
    ~TrayWin32() override;
    TrayWin32(const TrayWin32&) = delete;
    TrayWin32& operator=(const TrayWin32&) = delete;

    [[nodiscard]] TrayStatus registerClass(std::u16string_view className, WindowProcedure procedure) override;
    [[nodiscard]] TrayStatus unregisterClass() override;
    [[nodiscard]] TrayStatus createWindow() override;
    [[nodiscard]] TrayStatus destroyWindow() override;
    [[nodiscard]] TrayResult<std::uint32_t> registerWindowMessage(std::u16string_view name) override;
    [[nodiscard]] TrayStatus notifyIcon(NotifyCommand command, const NotifyIconData& data) override;
    [[nodiscard]] TrayResult<IconHandle> loadIconFile(const std::filesystem::path& path) override;
    [[nodiscard]] TrayStatus createPopupMenu() override;
    [[nodiscard]] TrayStatus appendMenuItem(std::uint32_t id, std::u16string_view title) override;
    [[nodiscard]] TrayStatus showPopupMenu() override;
    [[nodiscard]] TrayStatus postMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;
    [[nodiscard]] TrayResult<bool> getMessage() override;
    void dispatchMessage() override;
    void postQuitMessage(int exitCode) override;

    // Handles of the Windows types, kept out of this header.
    struct Handles;

private:
    // Before the handles: the window's last messages still find it.
    WindowProcedure procedure_;
    std::unique_ptr<Handles> handles_;
};

}  // namespace platform::win32
