#pragma once

// POST /cash-op: a cash operation decoded, validated while the fiscal
// printer is enabled, and handed to the cash-operation processing.

#include <memory>

#include "http/message.h"
#include "http/router.h"
#include "logging/logger.h"
#include "raso/cash_ops.h"
#include "settings/store.h"

namespace app {

class CashOpHandlers {
public:
    CashOpHandlers(std::shared_ptr<const settings::Store> sstore, std::shared_ptr<raso::CashOpProcessor> processor,
                   logging::Logger& log);

    void mount(http::Router& router) const;

    // 204 when the fiscal printer is disabled (nothing else happens), or once
    // the receipt printed or the operation was kept in its record file; 400
    // with the body's read or decoding failure, or with the validation failure
    // (logged as "validating cash operation"); 500 with the record file's
    // write failure.
    void cashOpRequestHandler(http::Response& w, const http::Request& r) const;

private:
    std::shared_ptr<const settings::Store> sstore_;
    std::shared_ptr<raso::CashOpProcessor> processor_;
    logging::Logger& log_;
};

}  // namespace app
