#include "platform/win32/tray_win32.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <optional>

#include "handles/unique_any.h"

namespace platform::win32 {

namespace {

using UniqueWindow = handles::UniqueAny<HWND, DestroyWindow>;
using UniqueMenu = handles::UniqueAny<HMENU, DestroyMenu>;
using UniqueIcon = handles::UniqueAny<HICON, DestroyIcon>;

// A registered window class, unregistered when its owner ends unless that
// was done already.
class RegisteredClass {
public:
    RegisteredClass(std::wstring name, HINSTANCE instance) : name_(std::move(name)), instance_(instance) {}
    ~RegisteredClass() {
        if (!name_.empty()) {
            UnregisterClassW(name_.c_str(), instance_);
        }
    }
    RegisteredClass(const RegisteredClass&) = delete;
    RegisteredClass& operator=(const RegisteredClass&) = delete;

    [[nodiscard]] const std::wstring& name() const { return name_; }
    // UnregisterClassW now; once it succeeded the owner holds nothing.
    [[nodiscard]] BOOL unregister() {
        const BOOL done = UnregisterClassW(name_.c_str(), instance_);
        if (done) {
            name_.clear();
        }
        return done;
    }

private:
    std::wstring name_;
    HINSTANCE instance_;
};

// char16_t and wchar_t are both UTF-16 units on Windows.
std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::unexpected<TrayCode> lastError() { return std::unexpected(static_cast<TrayCode>(GetLastError())); }

LRESULT CALLBACK trayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    const auto* procedure = reinterpret_cast<const WindowProcedure*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (procedure != nullptr && *procedure) {
        if (const auto result = (*procedure)({message, wParam, lParam})) {
            return *result;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

// Declared in the order of acquisition, so that they are released in reverse.
struct TrayWin32::Handles {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    std::optional<RegisteredClass> windowClass;
    UniqueWindow window;
    // The window for other threads' PostMessage.
    std::atomic<HWND> target = nullptr;
    UniqueMenu menu;
    std::vector<UniqueIcon> icons;
    MSG message{};
};

TrayWin32::TrayWin32() : handles_(std::make_unique<Handles>()) {}

TrayWin32::~TrayWin32() {
    // The window's last messages must not reach a tray that is gone.
    procedure_ = nullptr;
    handles_.reset();
}

TrayStatus TrayWin32::registerClass(std::u16string_view className, WindowProcedure procedure) {
    if (handles_->windowClass) {
        return std::unexpected(TrayCode{ERROR_CLASS_ALREADY_EXISTS});
    }
    const std::wstring name = wide(className);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = trayWindowProc;
    windowClass.hInstance = handles_->instance;
    windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    windowClass.hIconSm = windowClass.hIcon;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = name.c_str();
    if (RegisterClassExW(&windowClass) == 0) {
        return lastError();
    }
    handles_->windowClass.emplace(name, handles_->instance);
    procedure_ = std::move(procedure);
    return {};
}

TrayStatus TrayWin32::unregisterClass() {
    if (!handles_->windowClass) {
        return std::unexpected(TrayCode{ERROR_CLASS_DOES_NOT_EXIST});
    }
    if (!handles_->windowClass->unregister()) {
        return lastError();
    }
    handles_->windowClass.reset();
    return {};
}

TrayStatus TrayWin32::createWindow() {
    if (!handles_->windowClass) {
        return std::unexpected(TrayCode{ERROR_CANNOT_FIND_WND_CLASS});
    }
    HWND window = CreateWindowExW(0, handles_->windowClass->name().c_str(), L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, handles_->instance,
                                  &procedure_);
    if (window == nullptr) {
        return lastError();
    }
    handles_->window.reset(window);
    handles_->target.store(window);
    return {};
}

TrayStatus TrayWin32::destroyWindow() {
    HWND window = handles_->window.get();
    if (window == nullptr) {
        return std::unexpected(TrayCode{ERROR_INVALID_WINDOW_HANDLE});
    }
    // The window stays ours while it handles WM_DESTROY inside this call.
    if (!DestroyWindow(window)) {
        return lastError();
    }
    handles_->target.store(nullptr);
    (void)handles_->window.release();
    return {};
}

TrayResult<std::uint32_t> TrayWin32::registerWindowMessage(std::u16string_view name) {
    const UINT message = RegisterWindowMessageW(wide(name).c_str());
    if (message == 0) {
        return lastError();
    }
    return message;
}

TrayStatus TrayWin32::notifyIcon(NotifyCommand command, const NotifyIconData& data) {
    NOTIFYICONDATAW record{};
    record.cbSize = sizeof(record);
    record.hWnd = handles_->window.get();
    record.uID = data.id;
    record.uFlags = data.flags;
    record.uCallbackMessage = data.callbackMessage;
    record.hIcon = reinterpret_cast<HICON>(data.icon);
    const std::size_t units = std::min(data.tip.size(), std::size(record.szTip) - 1);
    std::copy_n(data.tip.begin(), units, record.szTip);
    record.szTip[units] = L'\0';
    SetLastError(ERROR_SUCCESS);
    if (!Shell_NotifyIconW(static_cast<DWORD>(command), &record)) {
        // The shell often gives no code of its own.
        const DWORD code = GetLastError();
        return std::unexpected(code != ERROR_SUCCESS ? TrayCode{code} : kEFail);
    }
    return {};
}

TrayResult<IconHandle> TrayWin32::loadIconFile(const std::filesystem::path& path) {
    HANDLE image = LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
    if (image == nullptr) {
        return lastError();
    }
    handles_->icons.emplace_back(static_cast<HICON>(image));
    return reinterpret_cast<IconHandle>(image);
}

TrayStatus TrayWin32::createPopupMenu() {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) {
        return lastError();
    }
    handles_->menu.reset(menu);
    return {};
}

TrayStatus TrayWin32::appendMenuItem(std::uint32_t id, std::u16string_view title) {
    if (!handles_->menu) {
        return std::unexpected(TrayCode{ERROR_INVALID_MENU_HANDLE});
    }
    if (!AppendMenuW(handles_->menu.get(), MF_STRING, id, wide(title).c_str())) {
        return lastError();
    }
    return {};
}

TrayStatus TrayWin32::showPopupMenu() {
    HWND window = handles_->window.get();
    if (window == nullptr) {
        return std::unexpected(TrayCode{ERROR_INVALID_WINDOW_HANDLE});
    }
    if (!handles_->menu) {
        return std::unexpected(TrayCode{ERROR_INVALID_MENU_HANDLE});
    }
    // Without the foreground the menu would not close when clicked away from.
    SetForegroundWindow(window);
    POINT cursor{};
    if (!GetCursorPos(&cursor)) {
        return lastError();
    }
    if (!TrackPopupMenu(handles_->menu.get(), TPM_BOTTOMALIGN, cursor.x, cursor.y, 0, window, nullptr)) {
        return lastError();
    }
    return {};
}

TrayStatus TrayWin32::postMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    HWND window = handles_->target.load();
    // A null window would post to the calling thread's own queue.
    if (window == nullptr) {
        return std::unexpected(TrayCode{ERROR_INVALID_WINDOW_HANDLE});
    }
    if (!PostMessageW(window, message, wParam, lParam)) {
        return lastError();
    }
    return {};
}

TrayResult<bool> TrayWin32::getMessage() {
    const BOOL got = GetMessageW(&handles_->message, nullptr, 0, 0);
    if (got == -1) {
        return lastError();
    }
    return got != 0;
}

void TrayWin32::dispatchMessage() {
    TranslateMessage(&handles_->message);
    DispatchMessageW(&handles_->message);
}

void TrayWin32::postQuitMessage(int exitCode) { PostQuitMessage(exitCode); }

}  // namespace platform::win32
