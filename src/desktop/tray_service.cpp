#include "desktop/tray_service.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "errors/error.h"
#include "platform/files.h"
#include "platform/utf16.h"

namespace desktop {

namespace {

// The tooltip field's units, without cutting a surrogate pair in two.
std::u16string tooltipUnits(std::string_view text) {
    std::u16string units = platform::toUtf16(text);
    if (units.size() >= platform::kTipUnits) {
        units.resize(platform::kTipUnits - 1);
        if (units.back() >= 0xD800 && units.back() <= 0xDBFF) {
            units.pop_back();
        }
    }
    return units;
}

}  // namespace

MenuItem::MenuItem(std::uint32_t id, std::string title, std::string tip)
    : id_(id), title_(std::move(title)), tip_(std::move(tip)) {}

bool MenuItem::waitClick() {
    std::unique_lock lock(mutex_);
    if (closed_) {
        return false;
    }
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return handed_ > 0 || closed_; });
    if (handed_ > 0) {
        --handed_;
        return true;
    }
    --waiting_;
    return false;
}

void MenuItem::awaitReceiver() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ > 0 || closed_; });
}

bool MenuItem::deliverClick() {
    const std::lock_guard lock(mutex_);
    if (closed_ || waiting_ == 0) {
        return false;
    }
    --waiting_;
    ++handed_;
    changed_.notify_all();
    return true;
}

void MenuItem::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

TrayService::TrayService(std::shared_ptr<platform::Tray> port, TrayServiceOptions options)
    : port_(std::move(port)), options_(std::move(options)) {
    icon_.id = kIconId;
    icon_.flags = platform::kNifMessage;
    icon_.callbackMessage = kCallbackMessage;
}

TrayService::~TrayService() { endWaits(); }

void TrayService::endWaits() {
    const std::lock_guard lock(menuMutex_);
    waitsEnded_ = true;
    for (const auto& [id, item] : items_) {
        item->close();
    }
}

void TrayService::run(const std::function<void()>& onReady, std::function<void()> onExit) {
    onExit_ = std::move(onExit);
    if (auto registered = port_->registerClass(kClassName, [this](const auto& m) { return procedure(m); });
        !registered) {
        fail("unable to register window class", registered.error());
        return;
    }
    if (auto created = port_->createWindow(); !created) {
        fail("unable to create window", created.error());
        return;
    }
    if (auto message = port_->registerWindowMessage(u"TaskbarCreated"); message) {
        taskbarCreated_ = *message;
    } else {
        fail("unable to register the TaskbarCreated message", message.error());
    }
    addIcon();
    if (auto menu = port_->createPopupMenu(); !menu) {
        fail("unable to create menu", menu.error());
    }

    const std::jthread ready([this, &onReady] {
        try {
            onReady();
        } catch (const std::exception& e) {
            options_.report(fmt::format("systray: ready callback failed: {}", e.what()));
        } catch (...) {
            options_.report("systray: ready callback failed");
        }
    });
    loop();
}

void TrayService::loop() {
    for (;;) {
        const auto got = port_->getMessage();
        if (!got) {
            fail("message loop failed", got.error());
            return;
        }
        if (!*got) {
            return;
        }
        port_->dispatchMessage();
        if (fault_) {
            std::rethrow_exception(std::exchange(fault_, nullptr));
        }
    }
}

std::optional<std::intptr_t> TrayService::procedure(const platform::WindowMessage& message) {
    // A fault must not unwind through the system's dispatch: the loop raises
    // it again once the dispatch has returned.
    try {
        return handle(message);
    } catch (...) {
        if (!fault_) {
            fault_ = std::current_exception();
        }
        return 0;
    }
}

std::optional<std::intptr_t> TrayService::handle(const platform::WindowMessage& message) {
    if (taskbarCreated_ != 0 && message.message == taskbarCreated_) {
        addIcon();
        return 0;
    }
    switch (message.message) {
        case platform::kWmClose:
            if (auto destroyed = port_->destroyWindow(); !destroyed) {
                fail("unable to destroy window", destroyed.error());
            }
            if (auto unregistered = port_->unregisterClass(); !unregistered) {
                fail("unable to unregister window class", unregistered.error());
            }
            return 0;
        case platform::kWmDestroy:
            removeIcon();
            runExitCallback();
            port_->postQuitMessage(0);
            return 0;
        case platform::kWmEndSession:
            removeIcon();
            runExitCallback();
            return 0;
        case kCallbackMessage:
            if (message.lParam == platform::kWmLButtonUp || message.lParam == platform::kWmRButtonUp) {
                if (auto shown = port_->showPopupMenu(); !shown) {
                    fail("unable to show menu", shown.error());
                }
            }
            return 0;
        case platform::kWmCommand:
            click(static_cast<std::uint32_t>(message.wParam & 0xFFFF));
            return 0;
        default:
            return std::nullopt;
    }
}

void TrayService::runExitCallback() {
    if (onExit_) {
        onExit_();
    }
}

void TrayService::addIcon() {
    const std::lock_guard lock(iconMutex_);
    if (auto added = port_->notifyIcon(platform::NotifyCommand::add, icon_); !added) {
        fail("unable to add icon", added.error());
    }
}

void TrayService::removeIcon() {
    const std::lock_guard lock(iconMutex_);
    platform::NotifyIconData data;
    data.id = kIconId;
    if (auto removed = port_->notifyIcon(platform::NotifyCommand::remove, data); !removed) {
        fail("unable to remove icon", removed.error());
    }
}

std::shared_ptr<MenuItem> TrayService::menuItem(std::uint32_t id) {
    const std::lock_guard lock(menuMutex_);
    const auto found = items_.find(id);
    return found == items_.end() ? nullptr : found->second;
}

void TrayService::click(std::uint32_t id) {
    const auto item = menuItem(id);
    if (!item) {
        options_.report(fmt::format("systray: no menu item with id {}", id));
        return;
    }
    // Nobody waiting: the click is dropped.
    (void)item->deliverClick();
}

void TrayService::setIcon(std::string_view bytes) {
    const auto digest = options_.digest(bytes);
    if (!digest) {
        options_.report(fmt::format("systray: unable to name icon file: {}", digest.error().text()));
        return;
    }
    const std::filesystem::path path = options_.tempDir / (std::string(kIconFilePrefix) + *digest);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // Written beside and renamed into place: a broken icon file is never
        // left to be taken for a good one later.
        if (auto written = platform::replaceFile(platform::textOf(path), bytes, platform::kDataFileMode); !written) {
            options_.report(fmt::format("systray: unable to write icon file: {}", written.error().text()));
            return;
        }
    }
    const std::lock_guard lock(iconMutex_);
    const platform::IconHandle image = loadIcon(path);
    if (image == 0) {
        return;
    }
    icon_.icon = image;
    icon_.flags |= platform::kNifIcon;
    platform::NotifyIconData data = icon_;
    data.flags = platform::kNifIcon;
    if (auto modified = port_->notifyIcon(platform::NotifyCommand::modify, data); !modified) {
        fail("unable to set icon", modified.error());
    }
}

platform::IconHandle TrayService::loadIcon(const std::filesystem::path& path) {
    if (const auto found = loaded_.find(path); found != loaded_.end()) {
        return found->second;
    }
    const auto image = port_->loadIconFile(path);
    if (!image) {
        fail(fmt::format("unable to load icon {}", platform::textOf(path)), image.error());
        return 0;
    }
    loaded_.emplace(path, *image);
    return *image;
}

void TrayService::setTooltip(std::string_view text) {
    const std::lock_guard lock(iconMutex_);
    icon_.tip = tooltipUnits(text);
    icon_.flags |= platform::kNifTip;
    platform::NotifyIconData data = icon_;
    data.flags = platform::kNifTip;
    if (auto modified = port_->notifyIcon(platform::NotifyCommand::modify, data); !modified) {
        fail("unable to set tooltip", modified.error());
    }
}

std::shared_ptr<MenuItem> TrayService::addMenuItem(std::string title, std::string tip) {
    const std::lock_guard lock(menuMutex_);
    const std::uint32_t id = ++lastId_;
    auto item = std::make_shared<MenuItem>(id, std::move(title), std::move(tip));
    items_.emplace(id, item);
    if (waitsEnded_) {
        item->close();
    }
    if (auto appended = port_->appendMenuItem(id, platform::toUtf16(item->title())); !appended) {
        fail(fmt::format("unable to add menu item \"{}\"", item->title()), appended.error());
    }
    return item;
}

void TrayService::quit() {
    if (quitRequested_.exchange(true)) {
        return;
    }
    if (auto posted = port_->postMessage(platform::kWmClose, 0, 0); !posted) {
        fail("unable to close window", posted.error());
    }
}

void TrayService::fail(std::string_view what, platform::TrayCode code) {
    options_.report(fmt::format("systray: {}: error {:#010x}", what, code));
}

void reportToStderr(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace desktop
