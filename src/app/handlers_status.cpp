// GET /status, POST /status/refresh, GET /check and GET /.

#include <optional>
#include <string>
#include <vector>

#include "app/machine_data.h"
#include "app/program.h"
#include "app/handler_support.h"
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

}  // namespace

void Program::statusRequestHandler(http::Response& w, const http::Request&, const Params&) {
    if (const auto status = chosenPrinterStatus(sstore->get(), *ports.printing, *log, w,
                                                    "getting default printer name for status endpoint")) {
        writeJsonResponse(*status, w);
    }
}

void Program::statusRefreshRequestHandler(http::Response& w, const http::Request&, const Params&) {
    w.status = 200;
}

void Program::healthCheckRequestHandler(http::Response& w, const http::Request&, const Params&) {
    const auto status = chosenPrinterStatus(sstore->get(), *ports.printing, *log, w,
                                            "getting default printer name for health check");
    if (!status) {
        return;
    }
    if (!status->available) {
        http::writeError(w, "printer is not accepting new jobs", 500);
        return;
    }
    w.status = 204;
}

void Program::applicationStateRequestHandler(http::Response& w, const http::Request&, const Params&) {
    ApplicationState state;
    state.settings = sstore->get();
    state.machine = getMachineData(*ports.machine, *log);
    state.version = buildVersion();

    const auto name = choosePrinter(state.settings, *ports.printing);
    if (!name) {
        log->error("getting default printer name for application state", {{"error", name.error()}});
        http::writeError(w, name.error().text(), 500);
        return;
    }
    if (auto status = printer::getStatus(*ports.printing, *name)) {
        state.status = std::move(*status);
    } else {
        log->error(status.error().text());
    }
    if (const auto all = printer::getStatusAll(*ports.printing, *log)) {
        state.printers.emplace();
        for (const auto& status : *all) {
            state.printers->push_back(status.printer);
        }
    } else {
        log->error(all.error().text());
    }
    writeJsonResponse(state, w);
}

}  // namespace app
