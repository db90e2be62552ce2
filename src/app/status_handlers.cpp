#include "app/status_handlers.h"

#include <optional>
#include <string>
#include <vector>

#include "app/handler_support.h"
#include "app/machine_data.h"
#include "app/version.h"
#include "printer/choice.h"
#include "printer/printer.h"
#include "settings/store.h"

namespace app {

namespace {

struct ApplicationState {
    printer::PrinterState status;
    settings::Settings settings;
    // Absent (null) when the printer list cannot be read.
    std::optional<std::vector<std::string>> printers;
    MachineData machine;
    std::string version;
};

void writeJson(json::Writer& w, const ApplicationState& state) {
    w.beginObject();
    w.key("status");
    printer::writeJson(w, state.status);
    w.key("settings");
    app::writeJson(w, state.settings);
    w.key("printers");
    if (state.printers) {
        w.beginArray();
        for (const auto& name : *state.printers) {
            w.string(name);
        }
        w.endArray();
    } else {
        w.null();
    }
    w.key("machine");
    app::writeJson(w, state.machine);
    w.key("version").string(state.version);
    w.endObject();
}

// A failed printer choice or status lookup answered 500 with its text; a
// failed default-printer lookup is also logged as `lookupFailure`.
void answerFailedChoice(logging::Logger& log, const errors::Error& error, const char* lookupFailure,
                        http::Response& w) {
    if (error.is(printer::noDefaultPrinter())) {
        log.error(lookupFailure, {{"error", error}});
    }
    http::writeError(w, error.text(), 500);
}

}  // namespace

StatusHandlers::StatusHandlers(std::shared_ptr<platform::Printing> printing,
                               std::shared_ptr<platform::MachineInfo> machine,
                               std::shared_ptr<const settings::Store> sstore, logging::Logger& log)
    : printing_(std::move(printing)), machine_(std::move(machine)), sstore_(std::move(sstore)), log_(log) {}

void StatusHandlers::mount(http::Router& router) const {
    route(router, "GET", "/status", *this, &StatusHandlers::statusRequestHandler);
    route(router, "POST", "/status/refresh", *this, &StatusHandlers::statusRefreshRequestHandler);
    route(router, "GET", "/check", *this, &StatusHandlers::healthCheckRequestHandler);
    route(router, "GET", "/", *this, &StatusHandlers::applicationStateRequestHandler);
}

void StatusHandlers::statusRequestHandler(http::Response& w) const {
    const auto status = printer::chosenPrinterStatus(sstore_->get().printer, *printing_);
    if (!status) {
        answerFailedChoice(log_, status.error(), "getting default printer name for status endpoint", w);
        return;
    }
    writeJsonResponse(*status, w);
}

void StatusHandlers::statusRefreshRequestHandler(http::Response& w) const { w.status = 200; }

void StatusHandlers::healthCheckRequestHandler(http::Response& w) const {
    const auto status = printer::chosenPrinterStatus(sstore_->get().printer, *printing_);
    if (!status) {
        answerFailedChoice(log_, status.error(), "getting default printer name for health check", w);
        return;
    }
    if (!status->available) {
        http::writeError(w, "printer is not accepting new jobs", 500);
        return;
    }
    w.status = 204;
}

void StatusHandlers::applicationStateRequestHandler(http::Response& w) const {
    ApplicationState state;
    state.settings = sstore_->get();
    state.machine = getMachineData(*machine_, log_);
    state.version = buildVersion();

    const auto name = printer::choosePrinter(state.settings.printer, *printing_);
    if (!name) {
        answerFailedChoice(log_, name.error(), "getting default printer name for application state", w);
        return;
    }
    if (auto status = printer::getStatus(*printing_, *name)) {
        state.status = std::move(*status);
    } else {
        log_.error(status.error().text());
    }
    if (const auto all = printer::getStatusAll(*printing_, log_)) {
        state.printers.emplace();
        for (const auto& status : *all) {
            state.printers->push_back(status.printer);
        }
    } else {
        log_.error(all.error().text());
    }
    writeJsonResponse(state, w);
}

}  // namespace app
