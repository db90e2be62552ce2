#pragma once

// GET, POST and DELETE /settings: the settings read, merged and reset.

#include <memory>

#include "http/message.h"
#include "http/router.h"
#include "logging/logger.h"
#include "settings/store.h"

namespace app {

class SettingsHandlers {
public:
    SettingsHandlers(std::shared_ptr<settings::Store> sstore, logging::Logger& log);

    void mount(http::Router& router) const;

    // 200 with the settings as JSON.
    void getSettingsHandler(http::Response& w) const;
    // The body merged over a copy of the settings and stored: 200; 400 "can't
    // read body" for a body that cannot be read or decoded (nothing stored);
    // 500 with the error's text when the file cannot be written (logged as
    // "updating app settings").
    void postSettingsHandler(http::Response& w, const http::Request& r) const;
    // The default settings stored: 200; 500 as above, logged as "resetting app settings".
    void deleteSettingsHandler(http::Response& w) const;

private:
    std::shared_ptr<settings::Store> sstore_;
    logging::Logger& log_;
};

}  // namespace app
