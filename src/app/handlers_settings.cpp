// GET, POST and DELETE /settings.

#include "app/program.h"
#include "app/handler_support.h"
#include "http/body.h"
#include "settings/store.h"

namespace app {

void Program::getSettingsHandler(http::Response& w, const http::Request&, const Params&) {
    writeJsonResponse(sstore->get(), w);
}

void Program::postSettingsHandler(http::Response& w, const http::Request& r, const Params&) {
    constexpr const char* unreadable = "can't read body";
    const auto body = http::wholeBody(r);
    if (!body) {
        http::writeError(w, unreadable, 400);
        return;
    }
    // The snapshot is a copy: a body that fails halfway leaves the store untouched.
    settings::Settings merged = sstore->get();
    if (!settings::readSettingsJson(*body, merged)) {
        http::writeError(w, unreadable, 400);
        return;
    }
    if (const auto stored = sstore->set(std::move(merged)); !stored) {
        log->error("updating app settings", {{"error", stored.error()}});
        http::writeError(w, stored.error().text(), 500);
        return;
    }
    w.status = 200;
}

void Program::deleteSettingsHandler(http::Response& w, const http::Request&, const Params&) {
    if (const auto stored = sstore->set(settings::defaultSettings()); !stored) {
        log->error("resetting app settings", {{"error", stored.error()}});
        http::writeError(w, stored.error().text(), 500);
        return;
    }
    w.status = 200;
}

}  // namespace app
