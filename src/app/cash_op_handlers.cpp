#include "app/cash_op_handlers.h"

#include "app/handler_support.h"
#include "core/cashop.h"
#include "http/body.h"
#include "json/json.h"
#include "raso/cash_ops.h"
#include "settings/store.h"

namespace app {

CashOpHandlers::CashOpHandlers(std::shared_ptr<const settings::Store> sstore,
                               std::shared_ptr<raso::CashOpProcessor> processor, logging::Logger& log)
    : sstore_(std::move(sstore)), processor_(std::move(processor)), log_(log) {}

void CashOpHandlers::mount(http::Router& router) const {
    route(router, "POST", "/cash-op", *this, &CashOpHandlers::cashOpRequestHandler);
}

void CashOpHandlers::cashOpRequestHandler(http::Response& w, const http::Request& r) const {
    const auto body = http::wholeBody(r);
    if (!body) {
        http::writeError(w, body.error().text(), 400);
        return;
    }
    // Only the first value counts: whatever follows it is never looked at.
    const auto value = json::parse(*body, json::Mode::firstValue);
    if (!value) {
        http::writeError(w, value.error().text(), 400);
        return;
    }
    core::CashOp op;
    if (const auto read = core::readCashOp(*value, op); !read) {
        http::writeError(w, read.error().text(), 400);
        return;
    }
    const settings::Settings snapshot = sstore_->get();
    if (!snapshot.raso.enabled) {
        w.status = 204;
        return;
    }
    if (const auto valid = op.validate(); !valid) {
        log_.error("validating cash operation", raso::cashOpFields(op, valid.error()));
        http::writeError(w, valid.error().text(), 400);
        return;
    }
    if (const auto handled = processor_->handleRasoCashOp(op, snapshot.raso); !handled) {
        http::writeError(w, handled.error().text(), 500);
        return;
    }
    w.status = 204;
}

}  // namespace app
