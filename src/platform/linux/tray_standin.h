#pragma once

// The simulated terminal's notification area, which has no user interface:
// a window with its message queue, the shell's icon record and a popup menu,
// all in memory. What the user and the system would do is posted into the
// queue: a click on an entry, a button released over the icon, the end of the
// session, a restarted shell. The program lets stop signals stand for two of
// them (watchStopSignals): SIGINT is a click on "Quit", SIGTERM and SIGHUP are
// the end of the session. The calls are recorded (the most recent kLogCapacity
// of them), so tests read back what the tray service did, and any call can be
// made to fail.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sim/bounded_log.h"
#include "platform/sim/call_journal.h"
#include "platform/tray.h"

namespace platform::standin {

// Win32 error codes the simulated calls give.
inline constexpr TrayCode kErrorFileNotFound = 2;
inline constexpr TrayCode kErrorInvalidData = 13;
inline constexpr TrayCode kErrorInvalidWindowHandle = 1400;
inline constexpr TrayCode kErrorInvalidMenuHandle = 1401;
inline constexpr TrayCode kErrorClassAlreadyExists = 1410;
inline constexpr TrayCode kErrorClassDoesNotExist = 1411;

// One Shell_NotifyIcon call as the shell received it.
struct NotifyCall {
    NotifyCommand command = NotifyCommand::add;
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::uint32_t callbackMessage = 0;
    std::string image;  // the file the icon was loaded from; empty for none
    std::string tip;
    bool failed = false;
};

// The icon as the notification area shows it.
struct ShownIcon {
    std::uint32_t id = 0;
    std::uint32_t callbackMessage = 0;
    std::string image;
    std::string tip;
};

struct MenuEntry {
    std::uint32_t id = 0;
    std::string title;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every
// thread it starts afterwards: called first in main, before any thread
// exists, so that only the stand-in's watch receives them.
void blockStopSignals();

class TrayStandin : public Tray {
public:
    TrayStandin();
    // Stops the signal watch, if any.
    ~TrayStandin() override;
    TrayStandin(const TrayStandin&) = delete;
    TrayStandin& operator=(const TrayStandin&) = delete;

    // What the user and the system do; each posts into the window's queue and
    // is lost when there is no window any more.
    // The entry chosen from the menu: WM_COMMAND with its identifier.
    bool clickEntry(std::uint32_t id);
    // The first entry of that title; false when the menu has none.
    bool clickEntry(std::string_view title);
    // A mouse button released over the icon: the callback message with it.
    bool releaseButton(std::uint32_t buttonMessage);
    // The entry the user picks whenever the menu opens; none closes it unused.
    void chooseFromMenu(std::optional<std::uint32_t> id);
    // Sign-out, restart or shutdown: WM_ENDSESSION.
    bool endSession();
    // The shell restarts: the icon is gone, and the window receives the
    // registered "TaskbarCreated" message.
    void restartTaskbar();

    // A call that fails with `code` and does nothing else (see
    // sim/fault_plan.h), named as events() records it without its arguments:
    // "RegisterClassEx", "UnregisterClass", "CreateWindowEx", "DestroyWindow",
    // "RegisterWindowMessage", "Shell_NotifyIcon(NIM_ADD)",
    // "Shell_NotifyIcon(NIM_MODIFY)", "Shell_NotifyIcon(NIM_DELETE)",
    // "LoadImage", "CreatePopupMenu", "AppendMenu", "TrackPopupMenu",
    // "PostMessage", or "GetMessage" (which a waiting loop sees at once).
    struct Fault {
        std::string call;
        int occurrence = 0;
        TrayCode code = 0;
    };
    void inject(Fault fault);

    // Returns once the loop waits for a message with none left to fetch, or
    // has ended.
    void settle();
    // Returns once the menu holds an entry of that title.
    void awaitMenuEntry(std::string_view title);

    // Waits for SIGINT, SIGTERM and SIGHUP on a thread of its own and turns
    // them into a click on "Quit" and the end of the session. The signals must
    // be blocked in every thread of the process before its first thread starts.
    // The stand-in must then outlive the process's threads (the program keeps
    // it to the end). `beforeQuit`, when given, runs before each click that SIGINT makes, with
    // the entry's id: a person clicks "Quit" only once it is there and its
    // click is awaited, so the program can hold the click until then.
    void watchStopSignals(std::function<void(std::uint32_t entryId)> beforeQuit = {});

    // What happened, in order: "RegisterClassEx(SystrayClass)", "CreateWindowEx",
    // "RegisterWindowMessage(TaskbarCreated)", "Shell_NotifyIcon(NIM_ADD)",
    // "Shell_NotifyIcon(NIM_MODIFY)", "Shell_NotifyIcon(NIM_DELETE)",
    // "LoadImage(<path>)", "CreatePopupMenu", "AppendMenu(<id>, <title>)",
    // "TrackPopupMenu", "PostMessage(<message in hex>)", "DestroyWindow",
    // "UnregisterClass(SystrayClass)", "PostQuitMessage(<code>)"; a failed call
    // has " failed" after it.
    [[nodiscard]] std::vector<std::string> events() const;
    [[nodiscard]] std::vector<NotifyCall> notifications() const;
    [[nodiscard]] std::optional<ShownIcon> shownIcon() const;
    [[nodiscard]] std::vector<MenuEntry> menu() const;
    [[nodiscard]] bool windowExists() const;
    [[nodiscard]] bool classRegistered() const;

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

private:
    using Journal = CallJournal<Fault, std::string>;
    struct Begun {
        Journal::Call call;
        std::optional<TrayCode> fault;
    };
    // Begins the call, recorded as "name(args)" (the name alone without
    // args), with " failed" after it when a planned fault answers for it.
    [[nodiscard]] Begun begin(std::string_view name, const std::function<std::string()>& args = {});
    // One port call: a planned fault answers for it; otherwise `work` does it,
    // given the call so that it can mark a refusal of its own as failed.
    template <class Work>
    auto perform(std::string_view name, const std::function<std::string()>& args, const Work& work)
        -> decltype(work(std::declval<Journal::Call&>()));
    [[nodiscard]] bool post(WindowMessage message);
    void watch(const std::function<void(std::uint32_t entryId)>& beforeQuit);
    [[nodiscard]] std::optional<std::uint32_t> entryId(std::string_view title) const;

    // Its lock guards everything below.
    Journal journal_;
    std::condition_variable changed_;

    std::u16string className_;
    WindowProcedure procedure_;
    bool window_ = false;
    std::map<std::u16string, std::uint32_t> registeredMessages_;
    std::deque<WindowMessage> queue_;
    std::optional<WindowMessage> current_;
    bool quitPosted_ = false;
    bool waiting_ = false;   // the loop waits in getMessage
    bool finished_ = false;  // getMessage gave WM_QUIT or failed

    std::map<IconHandle, std::string> images_;
    BoundedLog<NotifyCall> notifications_;
    std::optional<ShownIcon> shown_;

    bool menuCreated_ = false;
    std::vector<MenuEntry> menu_;
    std::optional<std::uint32_t> choice_;

    std::thread signals_;
    bool stopping_ = false;
};

}  // namespace platform::standin
