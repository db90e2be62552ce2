#include "app/settings_handlers.h"

#include "app/handler_support.h"
#include "http/body.h"
#include "settings/store.h"

namespace app {

SettingsHandlers::SettingsHandlers(std::shared_ptr<settings::Store> sstore, logging::Logger& log)
    : sstore_(std::move(sstore)), log_(log) {}

void SettingsHandlers::mount(http::Router& router) const {
    route(router, "GET", "/settings", *this, &SettingsHandlers::getSettingsHandler);
    route(router, "POST", "/settings", *this, &SettingsHandlers::postSettingsHandler);
    route(router, "DELETE", "/settings", *this, &SettingsHandlers::deleteSettingsHandler);
}

void SettingsHandlers::getSettingsHandler(http::Response& w) const { writeJsonResponse(sstore_->get(), w); }

void SettingsHandlers::postSettingsHandler(http::Response& w, const http::Request& r) const {
    constexpr const char* unreadable = "can't read body";
    const auto body = http::wholeBody(r);
    if (!body) {
        http::writeError(w, unreadable, 400);
        return;
    }
    // The snapshot is a copy: a body that fails halfway leaves the store untouched.
    settings::Settings merged = sstore_->get();
    if (!settings::readSettingsJson(*body, merged)) {
        http::writeError(w, unreadable, 400);
        return;
    }
    if (const auto stored = sstore_->set(std::move(merged)); !stored) {
        log_.error("updating app settings", {{"error", stored.error()}});
        http::writeError(w, stored.error().text(), 500);
        return;
    }
    w.status = 200;
}

void SettingsHandlers::deleteSettingsHandler(http::Response& w) const {
    if (const auto stored = sstore_->set(settings::defaultSettings()); !stored) {
        log_.error("resetting app settings", {{"error", stored.error()}});
        http::writeError(w, stored.error().text(), 500);
        return;
    }
    w.status = 200;
}

}  // namespace app
