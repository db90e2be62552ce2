#include "app/print_handlers.h"

#include <cstdint>
#include <span>

#include "app/handler_support.h"
#include "printer/choice.h"
#include "printer/job.h"
#include "settings/store.h"

namespace app {

PrintHandlers::PrintHandlers(std::shared_ptr<platform::Printing> printing, std::shared_ptr<const settings::Store> sstore)
    : printing_(std::move(printing)), sstore_(std::move(sstore)) {}

void PrintHandlers::mount(http::Router& router) const {
    route(router, "POST", "/print", *this, &PrintHandlers::printRequestHandler);
}

void PrintHandlers::printRequestHandler(http::Response& w, const http::Request& r) const {
    if (answeredUnreadBody(w, r)) {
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
    const std::span<const std::uint8_t> document(reinterpret_cast<const std::uint8_t*>(r.body.data()),
                                                 r.body.size());
    if (const auto printed =
            printer::printPdf(*printing_, status->printer, document, snapshot.offset, snapshot.align == "CENTER");
        !printed) {
        http::writeError(w, printed.error().text(), 500);
        return;
    }
    w.status = 204;
}

}  // namespace app
