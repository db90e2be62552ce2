#pragma once

// A program composed of a terminal the test builds: printers of its
// choosing, a working fiscal printer, a settings store in a folder of its own,
// machine data it sets, a logger it reads and a clock that never sleeps.
// Requests go through mainRouter in process, with paths as the router sees
// them (behind the prefix); the router is made over the composition as it
// stands at each request.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/composition.h"
#include "app/router.h"
#include "http/body.h"
#include "support/captured_log.h"
#include "http/message.h"
#include "platform/linux/fiscal_driver.h"
#include "platform/linux/machine_standin.h"
#include "platform/linux/printing_standin.h"
#include "settings/store.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace app_testing {

namespace fs = std::filesystem;
using platform::standin::PrintingStandin;

using support::CapturedLog;
using support::errorEntry;
using support::LoggedEntry;
using support::readFile;

// One page of widthPt × heightPt points, filled black, with a correct cross-reference table.
inline std::string blackPagePdf(int widthPt, int heightPt) {
    const std::string content = "0 0 0 rg 0 0 " + std::to_string(widthPt) + " " + std::to_string(heightPt) + " re f";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(widthPt) + " " + std::to_string(heightPt) +
            "] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A small printer: 254 dpi (ten dots per millimetre), a 100 × 50 mm sheet
// with 2 mm margins on the left and at the top.
inline PrintingStandin::Printer smallPrinter(std::string name) {
    return PrintingStandin::Printer{
        .name = std::move(name),
        .dpiX = 254,
        .dpiY = 254,
        .physicalWidth = 1000,
        .physicalHeight = 500,
        .printableWidth = 960,
        .printableHeight = 460,
        .physicalOffsetX = 20,
        .physicalOffsetY = 20,
    };
}

class HandlerTest : public ::testing::Test {
protected:
    HandlerTest() {
        mainDir_ = root_ / "Zentavo";
        fs::create_directories(mainDir_);

        sstore_ = std::make_shared<settings::Store>(mainDir_.string(), settingsFile().string(),
                                                    settings::defaultSettings());
        machine_ = std::make_shared<platform::standin::MachineStandin>();
        machine_->setMachineGuid(platform::standin::MachineStandin::textValue(platform::kRegSz, u"machine-guid-1"));
        machine_->setAdapters(std::vector<platform::HardwareAddress>{{}, {0x02, 0, 0, 0, 0, 0x0a}});
        machinePort_ = machine_;
        fiscal_ = platform::standin::FiscalBuilder().build();
        usePrinters({smallPrinter("Front"), smallPrinter("Back")}, "Front");
    }

    [[nodiscard]] app::Composition composition() {
        return app::Composition{
            .ports = {.printing = printing_, .automation = fiscal_.automation, .machine = machinePort_, .clock = clock_},
            .sstore = sstore_,
            .log = log_.logger(),
            .service = {},
        };
    }


    // The terminal's printers from now on, in enumeration order.
    void usePrinters(std::vector<PrintingStandin::Printer> printers, std::string defaultPrinter) {
        PrintingStandin::Config config;
        config.printers = std::move(printers);
        config.defaultPrinter = std::move(defaultPrinter);
        printing_ = std::make_shared<PrintingStandin>(std::move(config));
    }

    void useFiscalPrinter(const platform::standin::FiscalBuilder& builder) { fiscal_ = builder.build(); }

    void setSettings(const settings::Settings& s) { ASSERT_TRUE(sstore_->set(s).has_value()); }

    [[nodiscard]] fs::path settingsFile() const { return mainDir_ / "settings.json"; }

    http::Response call(std::string method, std::string path, std::string body = {}, std::string query = {}) {
        http::Request r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.rawQuery = std::move(query);
        r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
        r.body = std::move(body);
        r.remoteAddress = "127.0.0.1:50123";
        r.protocol = "HTTP/1.1";
        return call(r);
    }

    http::Response call(const http::Request& r) {
        http::Response w;
        app::mainRouter(composition())(w, r);
        return w;
    }

    // The body as the listeners hand over one too large for memory: in a
    // temporary file of its own.
    void holdInFile(http::Request& r, std::string_view body) {
        http::BodyReceiver receiver(fileBodies_, body.size());
        ASSERT_TRUE(receiver.append(body).has_value());
        receiver.deliver(r);
    }

    static std::string header(const http::Response& w, std::string_view name) {
        return w.headers.contains(name) ? std::string(w.headers.get(name)) : "<none>";
    }

    // Every header of the answer, names as set.
    static std::map<std::string, std::string> headers(const http::Response& w) {
        std::map<std::string, std::string> out;
        for (const auto& field : w.headers) {
            out[field.name] = field.value;
        }
        return out;
    }

    support::TempDir dir_{"dockhand-handlers"};
    fs::path root_ = dir_.path();
    http::BodyBudget fileBodies_{{.memory = 0, .perBody = 0, .files = 64 << 20, .folder = dir_.path().string()}};
    fs::path mainDir_;
    CapturedLog log_;
    std::shared_ptr<support::FakeClock> clock_ = std::make_shared<support::FakeClock>();
    std::shared_ptr<settings::Store> sstore_;
    std::shared_ptr<PrintingStandin> printing_;
    std::shared_ptr<platform::standin::MachineStandin> machine_;
    // The machine port the program sees: machine_ unless a test puts another in.
    std::shared_ptr<platform::MachineInfo> machinePort_;
    platform::standin::FiscalTerminal fiscal_;
};

// Header sets the answers use.
inline const std::map<std::string, std::string> kPlainText = {{"Content-Type", "text/plain; charset=utf-8"},
                                                              {"X-Content-Type-Options", "nosniff"}};
inline const std::map<std::string, std::string> kJson = {{"Content-Type", "application/json"}};
inline const std::map<std::string, std::string> kNoHeaders = {};

}  // namespace app_testing
