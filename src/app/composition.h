#pragma once

// What the program is composed of: the system's ports (its clock among
// them), the settings store, the logger, the service configuration and the
// tray service. The host builds it once at start-up (host.h), in one place
// per system; afterwards it is only read.

#include <memory>

#include "app/service_config.h"
#include "logging/logger.h"
#include "platform/ports.h"

namespace settings {
class Store;
}
namespace desktop {
class TrayService;
}

namespace app {

struct Composition {
    const platform::Ports ports;
    const std::shared_ptr<settings::Store> sstore;
    logging::Logger& log;
    // The configuration file's part: allowed origins, TLS chain and key files.
    const ServiceConfig service;
    // The notification-area service over ports.tray, wired to the system's
    // roads to a stop; none where the program runs without a tray (tests).
    const std::shared_ptr<desktop::TrayService> tray = nullptr;
};

}  // namespace app
