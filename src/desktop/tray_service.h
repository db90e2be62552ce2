#pragma once

// The notification-area icon service with a menu: one hidden window, one icon
// and one popup menu per process, over the tray port (platform/tray.h). It
// runs its window and message loop on the thread that calls run, hands menu
// clicks to whoever waits on the entry, and reports its own failures as lines
// of its own (the standard error stream in the program), going on without
// what failed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/tray.h"

namespace desktop {

// A menu entry as the service hands it out. Its click notification behaves
// like an unbuffered channel: a click reaches a receiver that waits at that
// moment, or nobody.
class MenuItem {
public:
    MenuItem(std::uint32_t id, std::string title, std::string tip);

    [[nodiscard]] std::uint32_t id() const { return id_; }
    [[nodiscard]] const std::string& title() const { return title_; }
    [[nodiscard]] const std::string& tip() const { return tip_; }

    // Waits for one click. False when the service ended before one came.
    bool waitClick();
    // Returns once a receiver waits in waitClick (for whoever must click only
    // then, such as a test).
    void awaitReceiver();

private:
    friend class TrayService;
    // Hands the click to a waiting receiver; false (dropped) when none waits.
    bool deliverClick();
    void close();

    const std::uint32_t id_;
    const std::string title_;
    const std::string tip_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;  // receivers not yet handed a click
    int handed_ = 0;   // clicks handed over, not yet taken
    bool closed_ = false;
};

struct TrayServiceOptions {
    // The folder of the icon files: the user's temporary folder.
    std::filesystem::path tempDir;
    // Lower-case hexadecimal digest of the icon bytes, which names the icon file.
    std::function<errors::Result<std::string>(std::string_view bytes)> digest;
    // One line of the service's own failure reports, without line break.
    std::function<void(std::string_view line)> report;
};

class TrayService {
public:
    static constexpr std::uint32_t kIconId = 100;
    static constexpr std::uint32_t kCallbackMessage = platform::kWmUser + 1;
    static constexpr std::u16string_view kClassName = u"SystrayClass";
    static constexpr std::string_view kIconFilePrefix = "systray_temp_icon_";

    TrayService(std::shared_ptr<platform::Tray> port, TrayServiceOptions options);
    // Ends the waits on entries (endWaits).
    ~TrayService();
    TrayService(const TrayService&) = delete;
    TrayService& operator=(const TrayService&) = delete;

    // Sets up the window, the icon and the menu, starts onReady on a thread of
    // its own and runs the message loop on the calling thread until it ends;
    // then waits for onReady to finish. onExit runs on this thread when the
    // window is destroyed and at the end of the session. When the window
    // cannot be set up, returns at once without onReady. A fault escaping
    // onExit ends the loop and leaves run.
    void run(const std::function<void()>& onReady, std::function<void()> onExit);

    // Shows the image from the icon file named by the bytes' digest, written
    // only when absent and loaded once per path.
    void setIcon(std::string_view bytes);
    // At most 127 UTF-16 units of the text are shown.
    void setTooltip(std::string_view text);
    // Entries are numbered 1, 2, ... in the order of adding.
    std::shared_ptr<MenuItem> addMenuItem(std::string title, std::string tip);
    // The entry of that identifier, or null.
    [[nodiscard]] std::shared_ptr<MenuItem> menuItem(std::uint32_t id);
    // Closes the window; only the first request takes effect.
    void quit();
    // Ends every wait on an entry, now and later: the wait gives false.
    void endWaits();

private:
    std::optional<std::intptr_t> procedure(const platform::WindowMessage& message);
    std::optional<std::intptr_t> handle(const platform::WindowMessage& message);
    void loop();
    void addIcon();
    void removeIcon();
    void runExitCallback();
    void click(std::uint32_t id);
    [[nodiscard]] platform::IconHandle loadIcon(const std::filesystem::path& path);
    void fail(std::string_view what, platform::TrayCode code);

    const std::shared_ptr<platform::Tray> port_;
    const TrayServiceOptions options_;
    std::function<void()> onExit_;
    std::uint32_t taskbarCreated_ = 0;
    std::exception_ptr fault_;  // from onExit, inside the window procedure
    std::atomic<bool> quitRequested_ = false;

    // The icon record, kept for the re-add after a shell restart. Recursive:
    // Shell_NotifyIcon may deliver the shell's sent messages to this thread.
    std::recursive_mutex iconMutex_;
    platform::NotifyIconData icon_;
    std::map<std::filesystem::path, platform::IconHandle> loaded_;

    std::mutex menuMutex_;
    std::uint32_t lastId_ = 0;
    bool waitsEnded_ = false;
    std::map<std::uint32_t, std::shared_ptr<MenuItem>> items_;
};

// Writes a report line and a line break on the standard error stream.
void reportToStderr(std::string_view line);

}  // namespace desktop
