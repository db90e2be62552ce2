#pragma once

// GET /status, POST /status/refresh, GET /check and GET /: the chosen
// printer's status, a refresh that changes nothing, a health check and the
// whole application state. Every request asks anew; nothing is cached.

#include <memory>

#include "http/message.h"
#include "http/router.h"
#include "logging/logger.h"
#include "platform/machine.h"
#include "platform/printing.h"
#include "settings/store.h"

namespace app {

class StatusHandlers {
public:
    StatusHandlers(std::shared_ptr<platform::Printing> printing, std::shared_ptr<platform::MachineInfo> machine,
                   std::shared_ptr<const settings::Store> sstore, logging::Logger& log);

    void mount(http::Router& router) const;

    // 200 with the chosen printer's status as JSON; 500 with the error's text
    // (a failed default-printer lookup logged as "getting default printer
    // name for status endpoint").
    void statusRequestHandler(http::Response& w) const;
    // 200, nothing else.
    void statusRefreshRequestHandler(http::Response& w) const;
    // 204 when the chosen printer is available; 500 "printer is not accepting
    // new jobs" when not, or as GET /status fails (logged as "getting default
    // printer name for health check").
    void healthCheckRequestHandler(http::Response& w) const;
    // 200 with status, settings, printers, machine and version as JSON, any
    // lookup failure logged and left out; 500 only for a failed default-printer
    // lookup (logged as "getting default printer name for application state").
    void applicationStateRequestHandler(http::Response& w) const;

private:
    std::shared_ptr<platform::Printing> printing_;
    std::shared_ptr<platform::MachineInfo> machine_;
    std::shared_ptr<const settings::Store> sstore_;
    logging::Logger& log_;
};

}  // namespace app
