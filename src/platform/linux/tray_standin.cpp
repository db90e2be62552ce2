#include "platform/linux/tray_standin.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>

#include "platform/utf16.h"

namespace platform::standin {

namespace {

constexpr std::uint32_t kFirstRegisteredMessage = 0xC000;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

std::string_view commandName(NotifyCommand command) {
    switch (command) {
        case NotifyCommand::add:
            return "NIM_ADD";
        case NotifyCommand::modify:
            return "NIM_MODIFY";
        case NotifyCommand::remove:
            return "NIM_DELETE";
    }
    return "NIM_?";
}

// An ICO file starts with a zero word and the resource type 1.
bool looksLikeIcon(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 4> head{};
    in.read(head.data(), head.size());
    return in && head == std::array<char, 4>{0, 0, 1, 0};
}

}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TrayStandin::TrayStandin() = default;

TrayStandin::~TrayStandin() {
    if (signals_.joinable()) {
        {
            const auto lock = journal_.lock();
            stopping_ = true;
        }
        // The watch blocks the signal itself, so this only ends its sigwait.
        pthread_kill(signals_.native_handle(), SIGHUP);
        signals_.join();
    }
}

TrayStandin::Begun TrayStandin::begin(std::string_view name, const std::function<std::string()>& args) {
    auto call = journal_.begin(name);
    const auto fault = call.fault();
    std::string event = args ? fmt::format("{}({})", name, args()) : std::string(name);
    if (fault) {
        event += " failed";
    }
    call.record(std::move(event));
    return {std::move(call), fault ? std::optional(fault->code) : std::nullopt};
}

bool TrayStandin::post(WindowMessage message) {
    const auto lock = journal_.lock();
    if (!window_) {
        return false;
    }
    queue_.push_back(message);
    changed_.notify_all();
    return true;
}

bool TrayStandin::clickEntry(std::uint32_t id) { return post({kWmCommand, id, 0}); }

std::optional<std::uint32_t> TrayStandin::entryId(std::string_view title) const {
    const auto lock = journal_.lock();
    for (const auto& entry : menu_) {
        if (entry.title == title) return entry.id;
    }
    return std::nullopt;
}

bool TrayStandin::clickEntry(std::string_view title) {
    const auto id = entryId(title);
    return id && clickEntry(*id);
}

bool TrayStandin::releaseButton(std::uint32_t buttonMessage) {
    std::uint32_t callback = 0;
    {
        const auto lock = journal_.lock();
        if (!shown_) {
            return false;
        }
        callback = shown_->callbackMessage;
    }
    return post({callback, 0, static_cast<std::intptr_t>(buttonMessage)});
}

void TrayStandin::chooseFromMenu(std::optional<std::uint32_t> id) {
    const auto lock = journal_.lock();
    choice_ = id;
}

bool TrayStandin::endSession() { return post({kWmEndSession, 1, 0}); }

void TrayStandin::restartTaskbar() {
    const auto lock = journal_.lock();
    shown_.reset();
    const auto message = registeredMessages_.find(u"TaskbarCreated");
    if (window_ && message != registeredMessages_.end()) {
        queue_.push_back({message->second, 0, 0});
        changed_.notify_all();
    }
}

void TrayStandin::inject(Fault fault) {
    journal_.plan(std::move(fault));
    // A loop waiting for a message sees a fault planned for GetMessage.
    changed_.notify_all();
}

void TrayStandin::settle() {
    auto lock = journal_.lock();
    changed_.wait(lock, [this] { return finished_ || (waiting_ && queue_.empty()); });
}

void TrayStandin::awaitMenuEntry(std::string_view title) {
    auto lock = journal_.lock();
    changed_.wait(lock, [this, title] {
        return std::any_of(menu_.begin(), menu_.end(), [title](const MenuEntry& e) { return e.title == title; });
    });
}

void TrayStandin::watchStopSignals(std::function<void(std::uint32_t entryId)> beforeQuit) {
    auto lock = journal_.lock();
    if (signals_.joinable()) {
        return;
    }
    bool started = false;
    signals_ = std::thread([this, &started, beforeQuit = std::move(beforeQuit)] {
        blockStopSignals();
        {
            const auto lock = journal_.lock();
            started = true;
            changed_.notify_all();
        }
        watch(beforeQuit);
    });
    changed_.wait(lock, [&started] { return started; });
}

void TrayStandin::watch(const std::function<void(std::uint32_t entryId)>& beforeQuit) {
    const sigset_t set = stopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) {
            continue;
        }
        {
            const auto lock = journal_.lock();
            if (stopping_) {
                return;
            }
        }
        if (signal == SIGINT && beforeQuit) {
            // Held on a thread of its own, so that a second Ctrl-C or the end
            // of the session is still seen while this click waits.
            std::thread([this, beforeQuit] {
                awaitMenuEntry("Quit");
                if (const auto id = entryId("Quit")) beforeQuit(*id);
                (void)clickEntry("Quit");
            }).detach();
        } else if (signal == SIGINT) {
            (void)clickEntry("Quit");
        } else {
            (void)endSession();
        }
    }
}

std::vector<std::string> TrayStandin::events() const { return journal_.entries(); }

std::vector<NotifyCall> TrayStandin::notifications() const {
    const auto lock = journal_.lock();
    return notifications_.entries();
}

std::optional<ShownIcon> TrayStandin::shownIcon() const {
    const auto lock = journal_.lock();
    return shown_;
}

std::vector<MenuEntry> TrayStandin::menu() const {
    const auto lock = journal_.lock();
    return menu_;
}

bool TrayStandin::windowExists() const {
    const auto lock = journal_.lock();
    return window_;
}

bool TrayStandin::classRegistered() const {
    const auto lock = journal_.lock();
    return !className_.empty();
}

template <class Work>
auto TrayStandin::perform(std::string_view name, const std::function<std::string()>& args, const Work& work)
    -> decltype(work(std::declval<Journal::Call&>())) {
    auto [call, fault] = begin(name, args);
    if (fault) {
        return std::unexpected(*fault);
    }
    return work(call);
}

namespace {

// A call the system itself refuses, recorded as failed.
std::unexpected<TrayCode> refused(CallJournal<TrayStandin::Fault, std::string>::Call& call, TrayCode code) {
    call.recorded() += " failed";
    return std::unexpected(code);
}

}  // namespace

TrayStatus TrayStandin::registerClass(std::u16string_view className, WindowProcedure procedure) {
    return perform("RegisterClassEx", [&] { return toUtf8(className); }, [&](Journal::Call&) -> TrayStatus {
        if (!className_.empty()) {
            return std::unexpected(kErrorClassAlreadyExists);
        }
        className_ = className;
        procedure_ = std::move(procedure);
        return {};
    });
}

TrayStatus TrayStandin::unregisterClass() {
    return perform("UnregisterClass", [this] { return toUtf8(className_); }, [&](Journal::Call&) -> TrayStatus {
        if (className_.empty()) {
            return std::unexpected(kErrorClassDoesNotExist);
        }
        className_.clear();
        return {};
    });
}

TrayStatus TrayStandin::createWindow() {
    return perform("CreateWindowEx", {}, [&](Journal::Call&) -> TrayStatus {
        if (className_.empty()) {
            return std::unexpected(kErrorClassDoesNotExist);
        }
        window_ = true;
        return {};
    });
}

TrayStatus TrayStandin::destroyWindow() {
    WindowProcedure procedure;
    const auto destroying = perform("DestroyWindow", {}, [&](Journal::Call&) -> TrayStatus {
        if (!window_) {
            return std::unexpected(kErrorInvalidWindowHandle);
        }
        procedure = procedure_;
        return {};
    });
    if (!destroying) {
        return destroying;
    }
    // The window still exists while it handles WM_DESTROY.
    if (procedure) {
        (void)procedure({kWmDestroy, 0, 0});
    }
    const auto lock = journal_.lock();
    window_ = false;
    queue_.clear();
    changed_.notify_all();
    return {};
}

TrayResult<std::uint32_t> TrayStandin::registerWindowMessage(std::u16string_view name) {
    return perform("RegisterWindowMessage", [&] { return toUtf8(name); },
                   [&](Journal::Call&) -> TrayResult<std::uint32_t> {
                       const auto next =
                           static_cast<std::uint32_t>(kFirstRegisteredMessage + registeredMessages_.size());
                       return registeredMessages_.try_emplace(std::u16string(name), next).first->second;
                   });
}

TrayStatus TrayStandin::notifyIcon(NotifyCommand command, const NotifyIconData& data) {
    auto [call, code] = begin(fmt::format("Shell_NotifyIcon({})", commandName(command)));
    NotifyCall record{command, data.id, data.flags, data.callbackMessage, {}, {}, false};
    if (data.flags & kNifIcon) {
        const auto image = images_.find(data.icon);
        record.image = image == images_.end() ? std::string() : image->second;
    }
    if (data.flags & kNifTip) {
        record.tip = toUtf8(data.tip.substr(0, kTipUnits - 1));
    }
    // The shell refuses a second icon of one identifier, and changes to none.
    const bool shown = shown_ && shown_->id == data.id;
    if (!code && (!window_ || (command == NotifyCommand::add) == shown)) {
        call.recorded() += " failed";
        code = kEFail;
    }
    record.failed = code.has_value();
    notifications_.push(record);
    if (code) {
        return std::unexpected(*code);
    }
    switch (command) {
        case NotifyCommand::add:
            shown_ = ShownIcon{data.id, {}, {}, {}};
            [[fallthrough]];
        case NotifyCommand::modify:
            if (data.flags & kNifMessage) {
                shown_->callbackMessage = data.callbackMessage;
            }
            if (data.flags & kNifIcon) {
                shown_->image = record.image;
            }
            if (data.flags & kNifTip) {
                shown_->tip = record.tip;
            }
            break;
        case NotifyCommand::remove:
            shown_.reset();
            break;
    }
    return {};
}

TrayResult<IconHandle> TrayStandin::loadIconFile(const std::filesystem::path& path) {
    return perform("LoadImage", [&] { return path.string(); }, [&](Journal::Call& call) -> TrayResult<IconHandle> {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            return refused(call, kErrorFileNotFound);
        }
        if (!looksLikeIcon(path)) {
            return refused(call, kErrorInvalidData);
        }
        const IconHandle handle = images_.size() + 1;
        images_.emplace(handle, path.string());
        return handle;
    });
}

TrayStatus TrayStandin::createPopupMenu() {
    return perform("CreatePopupMenu", {}, [&](Journal::Call&) -> TrayStatus {
        menuCreated_ = true;
        return {};
    });
}

TrayStatus TrayStandin::appendMenuItem(std::uint32_t id, std::u16string_view title) {
    return perform("AppendMenu", [&] { return fmt::format("{}, {}", id, toUtf8(title)); },
                   [&](Journal::Call& call) -> TrayStatus {
                       if (!menuCreated_) {
                           return refused(call, kErrorInvalidMenuHandle);
                       }
                       menu_.push_back({id, toUtf8(title)});
                       changed_.notify_all();
                       return {};
                   });
}

TrayStatus TrayStandin::showPopupMenu() {
    return perform("TrackPopupMenu", {}, [&](Journal::Call& call) -> TrayStatus {
        if (!menuCreated_) {
            return refused(call, kErrorInvalidMenuHandle);
        }
        if (choice_) {
            queue_.push_back({kWmCommand, *choice_, 0});
            changed_.notify_all();
        }
        return {};
    });
}

TrayStatus TrayStandin::postMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    return perform("PostMessage", [&] { return fmt::format("{:#06x}", message); },
                   [&](Journal::Call& call) -> TrayStatus {
                       if (!window_) {
                           return refused(call, kErrorInvalidWindowHandle);
                       }
                       queue_.push_back({message, wParam, lParam});
                       changed_.notify_all();
                       return {};
                   });
}

TrayResult<bool> TrayStandin::getMessage() {
    auto call = journal_.begin("GetMessage");
    for (;;) {
        if (const auto fault = call.fault()) {
            finished_ = true;
            changed_.notify_all();
            return std::unexpected(fault->code);
        }
        if (!queue_.empty()) {
            current_ = queue_.front();
            queue_.pop_front();
            return true;
        }
        if (quitPosted_) {
            quitPosted_ = false;
            finished_ = true;
            changed_.notify_all();
            return false;
        }
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(call.lock());
        waiting_ = false;
    }
}

void TrayStandin::dispatchMessage() {
    std::optional<WindowMessage> message;
    WindowProcedure procedure;
    {
        const auto lock = journal_.lock();
        message = std::exchange(current_, std::nullopt);
        if (!message || !window_) {
            return;
        }
        procedure = procedure_;
    }
    const auto result = procedure ? procedure(*message) : std::nullopt;
    // DefWindowProc closes a window by destroying it.
    if (!result && message->message == kWmClose) {
        (void)destroyWindow();
    }
}

void TrayStandin::postQuitMessage(int exitCode) {
    auto call = journal_.begin("PostQuitMessage");
    call.record(fmt::format("PostQuitMessage({})", exitCode));
    quitPosted_ = true;
    changed_.notify_all();
}

}  // namespace platform::standin
