// POST /print and POST /cash-op.

#include <cstdint>
#include <span>

#include "app/cash_ops.h"
#include "app/program.h"
#include "app/handler_support.h"
#include "core/cashop.h"
#include "http/body.h"
#include "json/json.h"
#include "printer/job.h"
#include "printer/printer.h"
#include "settings/store.h"

namespace app {

namespace {

// The document as the request holds it: a large one is read from the body's
// file as the job needs it, never held whole.
errors::Status printBody(platform::Printing& printing, const std::string& printerName, const http::Request& r,
                         double offset, bool center) {
    if (const auto& file = r.bodyFile) {
        const printer::DocumentReader reader{
            .size = file->size(),
            .readAt = [file](std::uint64_t at, std::span<char> buffer) { return file->readAt(at, buffer); },
        };
        return printer::printPdf(printing, printerName, reader, offset, center);
    }
    const std::span<const std::uint8_t> document(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size());
    return printer::printPdf(printing, printerName, document, offset, center);
}

}  // namespace

void Program::printRequestHandler(http::Response& w, const http::Request& r, const Params&) {
    const settings::Settings snapshot = sstore->get();
    // Nothing is logged here: the answer tells the client what went wrong.
    const auto status = chosenPrinterStatus(snapshot, *ports.printing, *log, w, nullptr);
    if (!status) {
        return;
    }
    if (!status->available) {
        http::writeError(w, "Printer not available", 409);
        return;
    }
    if (const auto printed = printBody(*ports.printing, status->printer, r, snapshot.offset, snapshot.align == "CENTER");
        !printed) {
        http::writeError(w, printed.error().text(), 500);
        return;
    }
    w.status = 204;
}

void Program::cashOpRequestHandler(http::Response& w, const http::Request& r, const Params&) {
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
    const settings::Settings snapshot = sstore->get();
    if (!snapshot.raso.enabled) {
        w.status = 204;
        return;
    }
    if (const auto valid = op.validate(); !valid) {
        log->error("validating cash operation", cashOpFields(op, valid.error()));
        http::writeError(w, valid.error().text(), 400);
        return;
    }
    if (const auto handled = handleRasoCashOp(op, snapshot.raso); !handled) {
        http::writeError(w, handled.error().text(), 500);
        return;
    }
    w.status = 204;
}

}  // namespace app
