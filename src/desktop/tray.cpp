#include "desktop/tray.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <exception>
#include <utility>

#include "platform/files.h"

namespace desktop {

namespace {

// The default text form of a fault's value.
std::string panicText(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const errors::Error& e) {
        return e.text();
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text;
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

errors::Result<std::string> md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
        return errors::fail("md5: digest failed");
    }
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

TrayServiceOptions standardTrayOptions() {
    return TrayServiceOptions{platform::pathOf(platform::tempDirectory()), md5Hex, reportToStderr};
}

Systray::Systray(std::shared_ptr<TrayService> service, logging::Logger& logger, const FileSet& files)
    : service_(std::move(service)), logger_(logger), files_(files) {}

Systray::~Systray() {
    service_->endWaits();
    const std::lock_guard lock(tasksMutex_);
    tasks_.clear();
}

void Systray::showTrayIcon(std::function<void()> onExit) {
    try {
        service_->run([this] { onReady(); }, std::move(onExit));
    } catch (...) {
        handlePanic();
    }
}

void Systray::onReady() {
    try {
        if (auto icon = readFile(files_, kTrayIconFile); icon) {
            service_->setIcon(*icon);
        } else {
            logger_.error("failed to load application icon", {{"error", icon.error()}});
        }
        service_->setTooltip(kTrayTooltip);
        auto quit = service_->addMenuItem(std::string(kQuitTitle), std::string(kQuitTip));
        const std::lock_guard lock(tasksMutex_);
        tasks_.emplace_back([this, quit = std::move(quit)] { waitForQuit(quit); });
    } catch (...) {
        handlePanic();
    }
}

void Systray::waitForQuit(const std::shared_ptr<MenuItem>& item) {
    if (item->waitClick()) {
        exitTrayIcon();
    }
}

void Systray::exitTrayIcon() {
    try {
        service_->quit();
    } catch (...) {
        handlePanic();
    }
}

void Systray::handlePanic() {
    logger_.error(fmt::format("Systray failed with error {}", panicText(std::current_exception())));
}

}  // namespace desktop
