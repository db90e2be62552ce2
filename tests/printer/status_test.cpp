#include "printer/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/linux/printing_standin.h"
#include "printer/printer.h"

namespace {

using platform::standin::PrintingStandin;
using ::testing::ElementsAre;

// Log entries captured by a hook; the lines themselves go nowhere.
class Captured : public logging::Hook {
public:
    std::vector<logging::Level> levels() const override {
        return {logging::Level::panic, logging::Level::fatal, logging::Level::error, logging::Level::warning,
                logging::Level::info};
    }
    errors::Status fire(const logging::Entry& entry) override {
        entries.push_back(entry);
        return {};
    }
    std::vector<logging::Entry> entries;
};

struct CapturingLogger {
    CapturingLogger() : logger([](std::string_view) {}, [](int) {}) { logger.addHook(hook); }
    std::shared_ptr<Captured> hook = std::make_shared<Captured>();
    logging::Logger logger;
};

PrintingStandin::Printer a4(std::string name) { return PrintingStandin::Printer{.name = std::move(name)}; }

PrintingStandin::Config terminal(std::vector<PrintingStandin::Printer> printers, std::string defaultPrinter = "") {
    PrintingStandin::Config config;
    config.printers = std::move(printers);
    config.defaultPrinter = std::move(defaultPrinter);
    return config;
}

std::string toJson(const printer::PrinterState& status) {
    json::Writer writer;
    printer::writeJson(writer, status);
    return writer.result().value();
}

TEST(DeviceUnits, DivideFirstThenMultiply) {
    struct Case {
        std::int32_t units;
        std::int32_t dpi;
        double mm;
    };
    const Case cases[] = {
        {4960, 600, 209.97333333333333},
        {100, 600, 4.2333333333333325},  // multiplying first would give 4.233333333333333
        {3508, 600, 148.5053333333333},
        {7016, 600, 297.0106666666666},
        {0, 600, 0},
        {-100, 600, -4.2333333333333325},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        EXPECT_EQ(printer::deviceUnitsToMm(c.units, c.dpi), c.mm);
    }
}

TEST(Availability, OnlyAZeroStatusWordWithoutWorkOfflineIsAvailable) {
    struct Case {
        const char* label;
        std::uint32_t status;
        std::uint32_t attributes;
        bool available;
    };
    const Case cases[] = {
        {"idle", 0, 0, true},
        {"idle, other attributes", 0, 0x2 | 0x4 | 0x40, true},
        {"set to work offline", 0, platform::kPrinterAttributeWorkOffline, false},
        {"paused", 0x1, 0, false},
        {"offline", 0x80, 0, false},
        {"busy", 0x200, 0, false},
        {"printing", 0x400, 0, false},
        {"paper out and offline", 0x10, platform::kPrinterAttributeWorkOffline, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PrintingStandin port(terminal({{.name = "P", .status = c.status, .attributes = c.attributes}}));
        auto status = printer::getStatus(port, "P");
        ASSERT_TRUE(status.has_value()) << status.error().text();
        EXPECT_EQ(status->available, c.available);
    }
}

TEST(GetStatus, ReportsResolutionAndAreasInMillimetres) {
    PrintingStandin port(PrintingStandin::builtIn());
    auto status = printer::getStatus(port, "Printer");
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(toJson(*status),
              R"({"printer":"Printer","available":true,"dpi":{"x":600,"y":600},)"
              R"("pageArea":{"x":0,"y":0,"width":209.97333333333333,"height":297.0106666666666},)"
              R"("printableArea":{"x":4.2333333333333325,"y":4.2333333333333325,)"
              R"("width":201.50666666666666,"height":288.544}})");
    EXPECT_EQ(port.openHandles(), 0u);
    EXPECT_THAT(port.calls(),
                ElementsAre("CreateIC(Printer) = ic1", "GetDeviceCaps(ic1, 88) = 600", "GetDeviceCaps(ic1, 90) = 600",
                            "EnumPrinters(6, 1) = 0 [needed 32]", "EnumPrinters(6, 32) = 1 [needed 32, returned 1]",
                            "GetDeviceCaps(ic1, 110) = 4960", "GetDeviceCaps(ic1, 111) = 7016",
                            "GetDeviceCaps(ic1, 8) = 4760", "GetDeviceCaps(ic1, 10) = 6816",
                            "GetDeviceCaps(ic1, 112) = 100", "GetDeviceCaps(ic1, 113) = 100", "DeleteDC(ic1) = 1"));
}

TEST(GetStatus, ConvertsEveryValueWithTheHorizontalResolution) {
    PrintingStandin port(terminal({{.name = "Wide",
                                    .dpiX = 600,
                                    .dpiY = 300,
                                    .physicalWidth = 4960,
                                    .physicalHeight = 3508,
                                    .printableWidth = 4800,
                                    .printableHeight = 3400,
                                    .physicalOffsetX = 80,
                                    .physicalOffsetY = 54}}));
    auto status = printer::getStatus(port, "Wide");
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(status->dpi.x, 600);
    EXPECT_EQ(status->dpi.y, 300);
    EXPECT_EQ(status->pageArea.height, 148.5053333333333);
    EXPECT_EQ(status->printableArea.y, printer::deviceUnitsToMm(54, 600));
    EXPECT_EQ(status->printableArea.height, printer::deviceUnitsToMm(3400, 600));
}

TEST(GetStatus, Failures) {
    struct Case {
        const char* label;
        std::string name;
        std::vector<PrintingStandin::Fault> faults;
        std::string error;
    };
    const Case cases[] = {
        {"unknown to the system", "Nobody", {}, "Cannot open device information context"},
        // The system opens contexts without regard to case; the list is matched exactly.
        {"differs in letter case", "printer", {}, "Printer not found"},
        {"trailing blank", "Printer ", {}, "Cannot open device information context"},
        {"holds a NUL", std::string("Printer\0x", 9), {}, "Cannot open device information context"},
        {"list grew after the size query", "Printer",
         {{.call = "EnumPrinters", .occurrence = 2, .lastError = platform::kErrorInsufficientBuffer}},
         "Error retrieving printer info, code:122"},
        {"list refused outright", "Printer",
         {{.call = "EnumPrinters", .occurrence = 2, .lastError = platform::kErrorAccessDenied}},
         "Error retrieving printer info, code:5"},
        // A size query that reports nothing needed means no printer at all.
        {"size query reports nothing", "Printer",
         {{.call = "EnumPrinters", .occurrence = 1, .lastError = platform::kErrorAccessDenied}},
         "Printer not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PrintingStandin port(PrintingStandin::builtIn());
        for (const auto& fault : c.faults) {
            port.inject(fault);
        }
        auto status = printer::getStatus(port, c.name);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().text(), c.error);
        EXPECT_EQ(port.openHandles(), 0u);
    }
}

TEST(GetStatus, NameWithANulNeverReachesTheSystem) {
    PrintingStandin port(PrintingStandin::builtIn());
    EXPECT_FALSE(printer::getStatus(port, std::string("Printer\0", 8)).has_value());
    EXPECT_TRUE(port.calls().empty());
}

TEST(GetStatusAll, SkipsAndLogsAPrinterWhoseContextCannotBeOpened) {
    PrintingStandin port(terminal({a4("First"), a4("Second"), {.name = "Third", .status = 0x80}}));
    port.inject({.call = "CreateIC", .occurrence = 2});
    CapturingLogger log;
    auto statuses = printer::getStatusAll(port, log.logger);
    ASSERT_TRUE(statuses.has_value()) << statuses.error().text();
    ASSERT_EQ(statuses->size(), 2u);
    EXPECT_EQ((*statuses)[0].printer, "First");
    EXPECT_TRUE((*statuses)[0].available);
    EXPECT_EQ((*statuses)[1].printer, "Third");
    EXPECT_FALSE((*statuses)[1].available);
    ASSERT_EQ(log.hook->entries.size(), 1u);
    EXPECT_EQ(log.hook->entries[0].level, logging::Level::error);
    EXPECT_EQ(log.hook->entries[0].message, "Cannot open device information context");
    EXPECT_TRUE(log.hook->entries[0].fields.empty());
    EXPECT_EQ(port.openHandles(), 0u);
}

TEST(GetStatusAll, NoPrinterGivesAnEmptyListAfterOneQuery) {
    PrintingStandin port(terminal({}));
    CapturingLogger log;
    auto statuses = printer::getStatusAll(port, log.logger);
    ASSERT_TRUE(statuses.has_value());
    EXPECT_TRUE(statuses->empty());
    EXPECT_TRUE(log.hook->entries.empty());
    EXPECT_THAT(port.calls(), ElementsAre("EnumPrinters(6, 1) = 1 [needed 0, returned 0]"));

    json::Writer writer;
    printer::writeJson(writer, std::span<const printer::PrinterState>(*statuses));
    EXPECT_EQ(writer.result().value(), "[]");
}

TEST(GetStatusAll, EnumerationFailureIsLoggedAndReturned) {
    PrintingStandin port(PrintingStandin::builtIn());
    port.inject({.call = "EnumPrinters", .occurrence = 2, .lastError = platform::kErrorAccessDenied});
    CapturingLogger log;
    auto statuses = printer::getStatusAll(port, log.logger);
    ASSERT_FALSE(statuses.has_value());
    EXPECT_EQ(statuses.error().text(), "Error retrieving printer info, code:5");
    ASSERT_EQ(log.hook->entries.size(), 1u);
    EXPECT_EQ(log.hook->entries[0].level, logging::Level::error);
    EXPECT_EQ(log.hook->entries[0].message, "Error retrieving printer info, code:5");
    EXPECT_TRUE(log.hook->entries[0].fields.empty());
}

TEST(GetStatusAll, ListsEveryPrinterInEnumerationOrder) {
    PrintingStandin port(terminal({a4("Zebra"), a4("Alpha"), a4("K\u00FCche")}));
    CapturingLogger log;
    auto statuses = printer::getStatusAll(port, log.logger);
    ASSERT_TRUE(statuses.has_value());
    ASSERT_EQ(statuses->size(), 3u);
    EXPECT_EQ((*statuses)[0].printer, "Zebra");
    EXPECT_EQ((*statuses)[1].printer, "Alpha");
    EXPECT_EQ((*statuses)[2].printer, "K\u00FCche");
    EXPECT_EQ(port.openHandles(), 0u);
}

TEST(PrinterRecords, AtMost1024AreTaken) {
    std::vector<PrintingStandin::Printer> printers;
    for (int i = 0; i < 1030; ++i) {
        printers.push_back(a4("P" + std::to_string(i)));
    }
    PrintingStandin port(terminal(printers));
    auto infos = printer::getAllPrinterInfo(port);
    ASSERT_TRUE(infos.has_value());
    ASSERT_EQ(infos->size(), 1024u);
    EXPECT_EQ(infos->back().name, "P1023");
}

TEST(DefaultPrinterName, FollowsTheSizeQueryProtocol) {
    struct Case {
        const char* label;
        PrintingStandin::Config config;
        std::vector<PrintingStandin::Fault> faults;
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        {"built in", PrintingStandin::builtIn(), {}, "Printer", ""},
        {"not ASCII", terminal({a4("Kasse \u20AC")}, "Kasse \u20AC"), {}, "Kasse \u20AC", ""},
        {"none", terminal({a4("A")}), {}, "", "Cannot retrieve default printer"},
        {"second call fails", PrintingStandin::builtIn(),
         {{.call = "GetDefaultPrinter", .occurrence = 2, .lastError = platform::kErrorInsufficientBuffer}}, "",
         "Cannot retrieve default printer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PrintingStandin port(c.config);
        for (const auto& fault : c.faults) {
            port.inject(fault);
        }
        auto name = printer::defaultPrinterName(port);
        if (c.error.empty()) {
            ASSERT_TRUE(name.has_value()) << name.error().text();
            EXPECT_EQ(*name, c.name);
        } else {
            ASSERT_FALSE(name.has_value());
            EXPECT_EQ(name.error().text(), c.error);
        }
    }
}

TEST(PtrToString, StopsAtTheNulOrAt1024Units) {
    struct Case {
        const char* label;
        std::u16string units;
        std::string text;
    };
    const Case cases[] = {
        {"empty", u"", ""},
        {"stops at the NUL", std::u16string(u"ab\0cd", 5), "ab"},
        {"exactly 1024", std::u16string(1024, u'x'), std::string(1024, 'x')},
        {"cut at 1024", std::u16string(2000, u'y'), std::string(1024, 'y')},
        {"pair kept whole", u"\U0001F5A8", "\xF0\x9F\x96\xA8"},
        {"unpaired high surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xEF\xBF\xBD" "b"},
        // The cut falls between the two halves of a pair: the half left is unpaired.
        {"cut splits a pair", std::u16string(1023, u'z') + u"\U0001F5A8",
         std::string(1023, 'z') + "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::u16string terminated = c.units + u'\0';
        EXPECT_EQ(printer::ptrToString(terminated.c_str()), c.text);
    }
    EXPECT_EQ(printer::ptrToString(nullptr), "");
}

TEST(StatusJson, ZeroStatusHasEveryKey) {
    EXPECT_EQ(toJson(printer::PrinterState{}),
              R"({"printer":"","available":false,"dpi":{"x":0,"y":0},)"
              R"("pageArea":{"x":0,"y":0,"width":0,"height":0},)"
              R"("printableArea":{"x":0,"y":0,"width":0,"height":0}})");
}

}  // namespace
