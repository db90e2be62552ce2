#pragma once

// The tray icon of the running service: the icon "icon.ico" with the tooltip
// "Vantorel" and a menu of one entry, "Quit", whose first click stops the
// whole program through the exit callback. No fault of the tray ends the
// program: each step below is guarded by handlePanic.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/assets.h"
#include "desktop/tray_service.h"
#include "errors/error.h"
#include "logging/logger.h"

namespace desktop {

inline constexpr std::string_view kTrayIconFile = "icon.ico";
inline constexpr std::string_view kTrayTooltip = "Vantorel";
inline constexpr std::string_view kQuitTitle = "Quit";
inline constexpr std::string_view kQuitTip = "Quit the whole app";

// Lower-case hexadecimal MD5 digest of the bytes.
[[nodiscard]] errors::Result<std::string> md5Hex(std::string_view bytes);

// The tray service options of the running program: icon files in the user's
// temporary folder, named by MD5; reports on the standard error stream.
[[nodiscard]] TrayServiceOptions standardTrayOptions();

class Systray {
public:
    explicit Systray(std::shared_ptr<TrayService> service, logging::Logger& logger = logging::standard(),
                     const FileSet& files = assetsFS());
    // Ends the wait for a click and waits for waitForQuit to return.
    ~Systray();
    Systray(const Systray&) = delete;
    Systray& operator=(const Systray&) = delete;

    // The tray task's body: runs the tray service with onReady and onExit on
    // the calling thread; returns when its message loop has ended.
    void showTrayIcon(std::function<void()> onExit);
    // Sets the image and the tooltip, adds "Quit" and starts waitForQuit on a
    // thread of its own.
    void onReady();
    // Waits for one click on the entry, then asks the tray to quit.
    void waitForQuit(const std::shared_ptr<MenuItem>& item);
    void exitTrayIcon();
    // Within a catch block: logs the caught fault at error level as
    // "Systray failed with error <value>" and lets it go.
    void handlePanic();

private:
    const std::shared_ptr<TrayService> service_;
    logging::Logger& logger_;
    const FileSet& files_;
    std::mutex tasksMutex_;
    std::vector<std::jthread> tasks_;
};

}  // namespace desktop
