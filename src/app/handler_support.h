#pragma once

// What every request handler shares: the fault answer of the router, the JSON
// answer and the choice of the printer a request works on.

#include <exception>
#include <optional>
#include <string>

#include "errors/error.h"
#include "http/message.h"
#include "json/json.h"
#include "logging/logger.h"
#include "platform/printing.h"
#include "printer/printer.h"
#include "settings/settings.h"

namespace app {

// The text logged for a fault that carries no message.
inline constexpr const char* kUnknownFault = "unknown exception";

// A fault escaped a handler: logs "http request panic" at error level with
// "value", "stack", "url", "method" and "remoteAddress", and answers 500 with
// the fault's text and a line break. Call it inside the catch block, so that
// the stack is taken while the fault is being handled.
void panicHandler(logging::Logger& log, http::Response& w, const http::Request& r, std::exception_ptr fault);

// 200 with "Content-Type" application/json and the encoded document; an
// encoding failure leaves the body empty.
void writeEncodedJson(const errors::Result<std::string>& encoded, http::Response& w);

// The settings record in its JSON form, inside a larger document.
void writeJson(json::Writer& w, const settings::Settings& s);

// The JSON answer for any value with a writeJson(json::Writer&, const T&).
template <class T>
void writeJsonResponse(const T& value, http::Response& w) {
    json::Writer writer;
    writeJson(writer, value);
    writeEncodedJson(writer.result(), w);
}

// The printer choice and the chosen printer's status (whose printer is the
// chosen name). On failure the 500 answer is written and nothing is given; a
// failed default-printer lookup is also logged as `lookupFailure` when that is
// not null.
[[nodiscard]] std::optional<printer::PrinterState> chosenPrinterStatus(const settings::Settings& snapshot,
                                                                 platform::Printing& printing, logging::Logger& log,
                                                                 http::Response& w, const char* lookupFailure);

// The settings' printer as it stands, or the system's default printer when
// that is empty.
[[nodiscard]] errors::Result<std::string> choosePrinter(const settings::Settings& snapshot,
                                                        platform::Printing& printing);

}  // namespace app
