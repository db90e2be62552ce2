#include "app/print_handlers.h"

#include <cstdint>
#include <span>

#include "app/handler_support.h"
#include "http/body.h"
#include "printer/choice.h"
#include "printer/job.h"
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

PrintHandlers::PrintHandlers(std::shared_ptr<platform::Printing> printing, std::shared_ptr<const settings::Store> sstore)
    : printing_(std::move(printing)), sstore_(std::move(sstore)) {}

void PrintHandlers::mount(http::Router& router) const {
    route(router, "POST", "/print", *this, &PrintHandlers::printRequestHandler);
}

void PrintHandlers::printRequestHandler(http::Response& w, const http::Request& r) const {
    if (r.bodyError) {
        http::writeError(w, r.bodyError->text(), 400);
        return;
    }
    const settings::Settings snapshot = sstore_->get();
    // Nothing is logged here: the answer tells the client what went wrong.
    const auto status = printer::chosenPrinterStatus(snapshot.printer, *printing_);
    if (!status) {
        http::writeError(w, status.error().text(), 500);
        return;
    }
    if (!status->available) {
        http::writeError(w, "Printer not available", 409);
        return;
    }
    if (const auto printed = printBody(*printing_, status->printer, r, snapshot.offset, snapshot.align == "CENTER");
        !printed) {
        http::writeError(w, printed.error().text(), 500);
        return;
    }
    w.status = 204;
}

}  // namespace app
