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

TrayCall notifyCall(NotifyCommand command) {
    switch (command) {
        case NotifyCommand::add:
            return TrayCall::notifyAdd;
        case NotifyCommand::modify:
            return TrayCall::notifyModify;
        case NotifyCommand::remove:
            break;
    }
    return TrayCall::notifyDelete;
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
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // The watch blocks the signal itself, so this only ends its sigwait.
        pthread_kill(signals_.native_handle(), SIGHUP);
        signals_.join();
    }
}

std::optional<TrayCode> TrayStandin::call(TrayCall which, std::string event) {
    const auto failure = failures_.find(which);
    if (failure != failures_.end()) {
        event += " failed";
    }
    events_.push(std::move(event));
    if (failure != failures_.end()) {
        return failure->second;
    }
    return std::nullopt;
}

bool TrayStandin::post(WindowMessage message) {
    const std::lock_guard lock(mutex_);
    if (!window_) {
        return false;
    }
    queue_.push_back(message);
    changed_.notify_all();
    return true;
}

bool TrayStandin::clickEntry(std::uint32_t id) { return post({kWmCommand, id, 0}); }

std::optional<std::uint32_t> TrayStandin::entryId(std::string_view title) const {
    const std::lock_guard lock(mutex_);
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
        const std::lock_guard lock(mutex_);
        if (!shown_) {
            return false;
        }
        callback = shown_->callbackMessage;
    }
    return post({callback, 0, static_cast<std::intptr_t>(buttonMessage)});
}

void TrayStandin::chooseFromMenu(std::optional<std::uint32_t> id) {
    const std::lock_guard lock(mutex_);
    choice_ = id;
}

bool TrayStandin::endSession() { return post({kWmEndSession, 1, 0}); }

void TrayStandin::restartTaskbar() {
    const std::lock_guard lock(mutex_);
    shown_.reset();
    const auto message = registeredMessages_.find(u"TaskbarCreated");
    if (window_ && message != registeredMessages_.end()) {
        queue_.push_back({message->second, 0, 0});
        changed_.notify_all();
    }
}

void TrayStandin::fail(TrayCall call, TrayCode code) {
    const std::lock_guard lock(mutex_);
    failures_[call] = code;
    changed_.notify_all();
}

void TrayStandin::settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_ || (waiting_ && queue_.empty()); });
}

void TrayStandin::awaitMenuEntry(std::string_view title) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, title] {
        return std::any_of(menu_.begin(), menu_.end(), [title](const MenuEntry& e) { return e.title == title; });
    });
}

void TrayStandin::watchStopSignals(std::function<void(std::uint32_t entryId)> beforeQuit) {
    std::unique_lock lock(mutex_);
    if (signals_.joinable()) {
        return;
    }
    bool started = false;
    signals_ = std::thread([this, &started, beforeQuit = std::move(beforeQuit)] {
        blockStopSignals();
        {
            const std::lock_guard lock(mutex_);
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
            const std::lock_guard lock(mutex_);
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

std::vector<std::string> TrayStandin::events() const {
    const std::lock_guard lock(mutex_);
    return events_.entries();
}

std::vector<NotifyCall> TrayStandin::notifications() const {
    const std::lock_guard lock(mutex_);
    return notifications_.entries();
}

std::optional<ShownIcon> TrayStandin::shownIcon() const {
    const std::lock_guard lock(mutex_);
    return shown_;
}

std::vector<MenuEntry> TrayStandin::menu() const {
    const std::lock_guard lock(mutex_);
    return menu_;
}

bool TrayStandin::windowExists() const {
    const std::lock_guard lock(mutex_);
    return window_;
}

bool TrayStandin::classRegistered() const {
    const std::lock_guard lock(mutex_);
    return !className_.empty();
}

TrayStatus TrayStandin::registerClass(std::u16string_view className, WindowProcedure procedure) {
    const std::lock_guard lock(mutex_);
    if (const auto code = call(TrayCall::registerClass, fmt::format("RegisterClassEx({})", toUtf8(className)))) {
        return std::unexpected(*code);
    }
    if (!className_.empty()) {
        return std::unexpected(kErrorClassAlreadyExists);
    }
    className_ = className;
    procedure_ = std::move(procedure);
    return {};
}

TrayStatus TrayStandin::unregisterClass() {
    const std::lock_guard lock(mutex_);
    if (const auto code = call(TrayCall::unregisterClass, fmt::format("UnregisterClass({})", toUtf8(className_)))) {
        return std::unexpected(*code);
    }
    if (className_.empty()) {
        return std::unexpected(kErrorClassDoesNotExist);
    }
    className_.clear();
    return {};
}

TrayStatus TrayStandin::createWindow() {
    const std::lock_guard lock(mutex_);
    if (const auto code = call(TrayCall::createWindow, "CreateWindowEx")) {
        return std::unexpected(*code);
    }
    if (className_.empty()) {
        return std::unexpected(kErrorClassDoesNotExist);
    }
    window_ = true;
    return {};
}

TrayStatus TrayStandin::destroyWindow() {
    WindowProcedure procedure;
    {
        const std::lock_guard lock(mutex_);
        if (const auto code = call(TrayCall::destroyWindow, "DestroyWindow")) {
            return std::unexpected(*code);
        }
        if (!window_) {
            return std::unexpected(kErrorInvalidWindowHandle);
        }
        procedure = procedure_;
    }
    // The window still exists while it handles WM_DESTROY.
    if (procedure) {
        (void)procedure({kWmDestroy, 0, 0});
    }
    const std::lock_guard lock(mutex_);
    window_ = false;
    queue_.clear();
    changed_.notify_all();
    return {};
}

TrayResult<std::uint32_t> TrayStandin::registerWindowMessage(std::u16string_view name) {
    const std::lock_guard lock(mutex_);
    if (const auto code = call(TrayCall::registerWindowMessage, fmt::format("RegisterWindowMessage({})", toUtf8(name)))) {
        return std::unexpected(*code);
    }
    const auto next = static_cast<std::uint32_t>(kFirstRegisteredMessage + registeredMessages_.size());
    return registeredMessages_.try_emplace(std::u16string(name), next).first->second;
}

TrayStatus TrayStandin::notifyIcon(NotifyCommand command, const NotifyIconData& data) {
    const std::lock_guard lock(mutex_);
    NotifyCall record{command, data.id, data.flags, data.callbackMessage, {}, {}, false};
    if (data.flags & kNifIcon) {
        const auto image = images_.find(data.icon);
        record.image = image == images_.end() ? std::string() : image->second;
    }
    if (data.flags & kNifTip) {
        record.tip = toUtf8(data.tip.substr(0, kTipUnits - 1));
    }
    auto code = call(notifyCall(command), fmt::format("Shell_NotifyIcon({})", commandName(command)));
    // The shell refuses a second icon of one identifier, and changes to none.
    const bool shown = shown_ && shown_->id == data.id;
    if (!code && (!window_ || (command == NotifyCommand::add) == shown)) {
        events_.back() += " failed";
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
    const std::lock_guard lock(mutex_);
    if (const auto code = call(TrayCall::loadImage, fmt::format("LoadImage({})", path.string()))) {
        return std::unexpected(*code);
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        events_.back() += " failed";
        return std::unexpected(kErrorFileNotFound);
    }
    if (!looksLikeIcon(path)) {
        events_.back() += " failed";
        return std::unexpected(kErrorInvalidData);
    }
    const IconHandle handle = images_.size() + 1;
    images_.emplace(handle, path.string());
    return handle;
}

TrayStatus TrayStandin::createPopupMenu() {
    const std::lock_guard lock(mutex_);
    if (const auto code = call(TrayCall::createPopupMenu, "CreatePopupMenu")) {
        return std::unexpected(*code);
    }
    menuCreated_ = true;
    return {};
}

TrayStatus TrayStandin::appendMenuItem(std::uint32_t id, std::u16string_view title) {
    const std::lock_guard lock(mutex_);
    if (const auto code = call(TrayCall::appendMenu, fmt::format("AppendMenu({}, {})", id, toUtf8(title)))) {
        return std::unexpected(*code);
    }
    if (!menuCreated_) {
        events_.back() += " failed";
        return std::unexpected(kErrorInvalidMenuHandle);
    }
    menu_.push_back({id, toUtf8(title)});
    changed_.notify_all();
    return {};
}

TrayStatus TrayStandin::showPopupMenu() {
    const std::lock_guard lock(mutex_);
    if (const auto code = call(TrayCall::showPopupMenu, "TrackPopupMenu")) {
        return std::unexpected(*code);
    }
    if (!menuCreated_) {
        events_.back() += " failed";
        return std::unexpected(kErrorInvalidMenuHandle);
    }
    if (choice_) {
        queue_.push_back({kWmCommand, *choice_, 0});
        changed_.notify_all();
    }
    return {};
}

TrayStatus TrayStandin::postMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    const std::lock_guard lock(mutex_);
    if (const auto code = call(TrayCall::postMessage, fmt::format("PostMessage({:#06x})", message))) {
        return std::unexpected(*code);
    }
    if (!window_) {
        events_.back() += " failed";
        return std::unexpected(kErrorInvalidWindowHandle);
    }
    queue_.push_back({message, wParam, lParam});
    changed_.notify_all();
    return {};
}

TrayResult<bool> TrayStandin::getMessage() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (const auto failure = failures_.find(TrayCall::getMessage); failure != failures_.end()) {
            finished_ = true;
            changed_.notify_all();
            return std::unexpected(failure->second);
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
        changed_.wait(lock);
        waiting_ = false;
    }
}

void TrayStandin::dispatchMessage() {
    std::optional<WindowMessage> message;
    WindowProcedure procedure;
    {
        const std::lock_guard lock(mutex_);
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
    const std::lock_guard lock(mutex_);
    events_.push(fmt::format("PostQuitMessage({})", exitCode));
    quitPosted_ = true;
    changed_.notify_all();
}

}  // namespace platform::standin
