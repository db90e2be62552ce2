#pragma once

// What the notification-area icon service needs of Windows: one hidden window
// with its class and message loop, the Shell_NotifyIcon record, icons loaded
// from files and one popup menu. The port only forwards; which messages mean
// what, the icon identifier, the callback message, the tooltip's length and
// every reaction to a failure are the tray service's (desktop/tray_service.h).
//
// One port object stands for one tray: it holds the window, its class, the
// menu and the icons it loaded, and releases whatever is left when it ends.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Window messages, as Windows numbers them.
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmEndSession = 0x0016;
inline constexpr std::uint32_t kWmCommand = 0x0111;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmUser = 0x0400;

// Shell_NotifyIcon commands (NIM_ADD, NIM_MODIFY, NIM_DELETE) and flags.
enum class NotifyCommand : std::uint32_t { add = 0, modify = 1, remove = 2 };
inline constexpr std::uint32_t kNifMessage = 0x01;
inline constexpr std::uint32_t kNifIcon = 0x02;
inline constexpr std::uint32_t kNifTip = 0x04;

// The szTip field of NOTIFYICONDATAW, terminating zero included.
inline constexpr std::size_t kTipUnits = 128;

// A Win32 error code (GetLastError) or HRESULT of the failed call.
using TrayCode = std::uint32_t;
inline constexpr TrayCode kEFail = 0x80004005;
template <class T>
using TrayResult = std::expected<T, TrayCode>;
using TrayStatus = std::expected<void, TrayCode>;

// An icon the port loaded and keeps until it ends; 0 stands for none.
using IconHandle = std::uintptr_t;

// The NOTIFYICONDATAW members the tray sets; the window is the port's own.
struct NotifyIconData {
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::uint32_t callbackMessage = 0;
    IconHandle icon = 0;
    std::u16string tip;  // at most kTipUnits - 1 units: longer is cut
};

struct WindowMessage {
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

// The window procedure: the message's result, or nothing for DefWindowProc.
using WindowProcedure = std::function<std::optional<std::intptr_t>(const WindowMessage&)>;

class Tray {
public:
    virtual ~Tray() = default;

    // RegisterClassExW with the system's default application icon and the
    // arrow cursor; the class's windows hand every message to `procedure`.
    [[nodiscard]] virtual TrayStatus registerClass(std::u16string_view className, WindowProcedure procedure) = 0;
    // UnregisterClassW of that class.
    [[nodiscard]] virtual TrayStatus unregisterClass() = 0;
    // CreateWindowExW of a top-level window of that class with an empty
    // title, never shown; on the calling thread, whose loop then serves it.
    [[nodiscard]] virtual TrayStatus createWindow() = 0;
    // DestroyWindow: the procedure receives WM_DESTROY before this returns.
    [[nodiscard]] virtual TrayStatus destroyWindow() = 0;
    // RegisterWindowMessageW: the message's number.
    [[nodiscard]] virtual TrayResult<std::uint32_t> registerWindowMessage(std::u16string_view name) = 0;

    // Shell_NotifyIconW for the window.
    [[nodiscard]] virtual TrayStatus notifyIcon(NotifyCommand command, const NotifyIconData& data) = 0;
    // LoadImageW(IMAGE_ICON, LR_LOADFROMFILE | LR_DEFAULTSIZE).
    [[nodiscard]] virtual TrayResult<IconHandle> loadIconFile(const std::filesystem::path& path) = 0;

    // CreatePopupMenu: the window's menu.
    [[nodiscard]] virtual TrayStatus createPopupMenu() = 0;
    // AppendMenuW(MF_STRING) of an entry to that menu.
    [[nodiscard]] virtual TrayStatus appendMenuItem(std::uint32_t id, std::u16string_view title) = 0;
    // SetForegroundWindow of the window, GetCursorPos, then TrackPopupMenu of
    // the menu at that position (TPM_BOTTOMALIGN); a chosen entry comes back as
    // WM_COMMAND with its identifier.
    [[nodiscard]] virtual TrayStatus showPopupMenu() = 0;

    // PostMessageW to the window; from any thread.
    [[nodiscard]] virtual TrayStatus postMessage(std::uint32_t message, std::uintptr_t wParam,
                                                 std::intptr_t lParam) = 0;
    // GetMessageW for the calling thread: true for a message, false for WM_QUIT.
    [[nodiscard]] virtual TrayResult<bool> getMessage() = 0;
    // TranslateMessage and DispatchMessageW of the message getMessage fetched.
    virtual void dispatchMessage() = 0;
    // PostQuitMessage.
    virtual void postQuitMessage(int exitCode) = 0;
};

}  // namespace platform
