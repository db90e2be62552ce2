#pragma once

// POST /print: the request's PDF printed on the chosen printer, placed as the
// settings say.

#include <memory>

#include "http/message.h"
#include "http/router.h"
#include "platform/printing.h"
#include "settings/store.h"

namespace app {

class PrintHandlers {
public:
    PrintHandlers(std::shared_ptr<platform::Printing> printing, std::shared_ptr<const settings::Store> sstore);

    void mount(http::Router& router) const;

    // 204 once printed; 400 with the read failure for a body that could not
    // be read whole, 409 "Printer not available", 500 with the error's text
    // for a failed printer choice, status lookup or print job. A large
    // document is read from the body's file as the job needs it.
    void printRequestHandler(http::Response& w, const http::Request& r) const;

private:
    std::shared_ptr<platform::Printing> printing_;
    std::shared_ptr<const settings::Store> sstore_;
};

}  // namespace app
