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
    printer::PrinterState Status;
    settings::Settings Settings;
    // Absent (null) when the printer list cannot be read.
    std::optional<std::vector<std::string>> Printers;
    MachineData Machine;
    std::string Version;
};

void writeJSON(json::Writer& w, const ApplicationState& state) {
    w.beginObject();
    w.key("status");
    printer::writeJSON(w, state.Status);
    w.key("settings");
    app::writeJSON(w, state.Settings);
    w.key("printers");
    if (state.Printers) {
        w.beginArray();
        for (const auto& name : *state.Printers) {
            w.string(name);
        }
        w.endArray();
    } else {
        w.null();
    }
    w.key("machine");
    app::writeJSON(w, state.Machine);
    w.key("version").string(state.Version);
    w.endObject();
}

}  // namespace

void Program::statusRequestHandler(http::Response& w, const http::Request&, const Params&) {
    if (const auto status = chosenPrinterStatus(sstore->get(), *ports.printing, *log, w,
                                                    "getting default printer name for status endpoint")) {
        writeJSONResponse(*status, w);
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
    state.Settings = sstore->get();
    state.Machine = getMachineData(*ports.machine, *log);
    state.Version = buildVersion();

    const auto name = choosePrinter(state.Settings, *ports.printing);
    if (!name) {
        log->error("getting default printer name for application state", {{"error", name.error()}});
        http::writeError(w, name.error().text(), 500);
        return;
    }
    if (auto status = printer::getStatus(*ports.printing, *name)) {
        state.Status = std::move(*status);
    } else {
        log->error(status.error().text());
    }
    if (const auto all = printer::getStatusAll(*ports.printing, *log)) {
        state.Printers.emplace();
        for (const auto& status : *all) {
            state.Printers->push_back(status.printer);
        }
    } else {
        log->error(all.error().text());
    }
    writeJSONResponse(state, w);
}

}  // namespace app
