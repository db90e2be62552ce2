#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/handler_fixture.h"

namespace {

using namespace app_testing;
namespace fs = std::filesystem;
using platform::standin::PrintingStandin;

class PrintHandler : public HandlerTest {
protected:
    // The left positions of the page copies the job made, in order.
    std::vector<int> pagePositions() const {
        std::vector<int> xs;
        const std::regex bitBlt(R"(^BitBlt\([^,]+, (-?\d+),)");
        for (const auto& call : printing_->calls()) {
            std::smatch m;
            if (std::regex_search(call, m, bitBlt)) {
                xs.push_back(std::stoi(m[1]));
            }
        }
        return xs;
    }

    // A 1 × 0.5 inch page: 254 × 127 dots on the test printers.
    const std::string pdf_ = app_testing::blackPagePdf(72, 36);
};

TEST_F(PrintHandler, Answers) {
    PrintingStandin::Printer offline = smallPrinter("Offline");
    offline.attributes = 0x400;
    PrintingStandin::Printer paused = smallPrinter("Paused");
    paused.status = 1;
    struct Case {
        const char* label;
        std::string settingsPrinter;
        std::string defaultPrinter;
        std::string body;
        unsigned status;
        std::string answer;
        int jobs;
    };
    const Case cases[] = {
        {"no printer set and no default printer", "", "", pdf_, 500, "Cannot retrieve default printer\n", 0},
        {"the default printer", "", "Front", pdf_, 204, "", 1},
        {"the settings' printer before the default", "Back", "Front", pdf_, 204, "", 1},
        {"a printer the system does not know", "Nowhere", "Front", pdf_, 500,
         "Cannot open device information context\n", 0},
        {"a name that differs in letter case", "front", "Front", pdf_, 500, "Printer not found\n", 0},
        {"printer set to work offline", "Offline", "Front", pdf_, 409, "Printer not available\n", 0},
        {"printer with a status word", "Paused", "Front", pdf_, 409, "Printer not available\n", 0},
        {"not a PDF on an unavailable printer", "Paused", "Front", "plain text", 409, "Printer not available\n", 0},
        {"empty body on an available printer", "", "Front", "", 500, "fitz: cannot open document\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        usePrinters({smallPrinter("Front"), smallPrinter("Back"), offline, paused}, c.defaultPrinter);
        settings::Settings s = settings::defaultSettings();
        s.printer = c.settingsPrinter;
        setSettings(s);
        const http::Response w = call("POST", "/print", c.body);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(headers(w), c.answer.empty() ? kNoHeaders : kPlainText);
        EXPECT_EQ(w.body, c.answer);
        const auto jobs = printing_->jobs();
        ASSERT_EQ(jobs.size(), static_cast<std::size_t>(c.jobs));
        if (c.jobs == 1) {
            EXPECT_EQ(jobs[0].printer, c.settingsPrinter.empty() ? c.defaultPrinter : c.settingsPrinter);
            EXPECT_EQ(jobs[0].pages, 1);
            EXPECT_EQ(jobs[0].state, PrintingStandin::JobState::ended);
        }
        EXPECT_EQ(printing_->openHandles(), 0u);
    }
    EXPECT_TRUE(log_.entries().empty());
}

TEST_F(PrintHandler, PrintsABodyHeldInAFile) {
    struct Case {
        const char* label;
        std::string body;
        unsigned status;
        std::string answer;
        int jobs;
    };
    const Case cases[] = {
        {"a document", pdf_, 204, "", 1},
        {"bytes that are no document", "plain text", 500, "fitz: cannot open document\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        usePrinters({smallPrinter("Front")}, "Front");
        http::Request r;
        r.method = "POST";
        r.path = "/print";
        holdInFile(r, c.body);
        ASSERT_TRUE(r.bodyFile);
        const http::Response w = call(r);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.body, c.answer);
        EXPECT_EQ(static_cast<int>(printing_->jobs().size()), c.jobs);
        EXPECT_EQ(printing_->openHandles(), 0u);
    }
}

TEST_F(PrintHandler, PrinterListThatCannotBeReadIs500) {
    // The status lookup's second EnumPrinters call, the one that fills the buffer.
    printing_->inject({.call = "EnumPrinters", .occurrence = 2, .result = 0, .lastError = 5});
    const http::Response w = call("POST", "/print", pdf_);
    EXPECT_EQ(w.status, 500u);
    EXPECT_EQ(w.body, "Error retrieving printer info, code:5\n");
}

TEST_F(PrintHandler, PrintJobFailureIs500WithItsText) {
    printing_->inject({.call = "StartDoc", .occurrence = 0, .result = -1, .lastError = 5});
    const http::Response w = call("POST", "/print", pdf_);
    EXPECT_EQ(w.status, 500u);
    EXPECT_EQ(headers(w), kPlainText);
    EXPECT_EQ(w.body, "windows API StartDoc() failed, rc=-1\n");
    EXPECT_TRUE(printing_->jobs().empty());
}

// The printable width is 960 dots, the page 254 dots wide, 10 dots a millimetre.
TEST_F(PrintHandler, PlacementFollowsAlignAndOffset) {
    struct Case {
        const char* align;
        double offset;
        int x;
    };
    const Case cases[] = {
        {"LEFT", 0, 0},     {"LEFT", 5, 50},     {"LEFT", -3, -30},   {"CENTER", 0, 353},
        {"CENTER", 5, 403}, {"center", 5, 50},   {"Center", 0, 0},    {"RIGHT", 2.5, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.align) + " " + std::to_string(c.offset));
        usePrinters({smallPrinter("Front")}, "Front");
        settings::Settings s = settings::defaultSettings();
        s.align = c.align;
        s.offset = c.offset;
        setSettings(s);
        ASSERT_EQ(call("POST", "/print", pdf_).status, 204u);
        EXPECT_EQ(pagePositions(), std::vector<int>{c.x});
    }
}

class CashOpHandler : public HandlerTest {
protected:
    void enableFiscalPrinter(std::string port = {}, std::int64_t baud = 0) {
        settings::Settings s = settings::defaultSettings();
        s.raso = {true, std::move(port), baud};
        setSettings(s);
    }

    [[nodiscard]] std::vector<fs::path> recordFiles() const {
        std::vector<fs::path> files;
        const fs::path dir = mainDir_ / "raso-cash-ops";
        if (fs::exists(dir)) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                files.push_back(entry.path());
            }
        }
        return files;
    }
};

constexpr const char* kValidOp =
    R"({"type":"n","slipId":42,"currency":"EUR","amount":12.50,"timestamp":"2024-05-06T07:08:09+02:00"})";

TEST_F(CashOpHandler, DecodingComesFirst) {
    struct Case {
        const char* label;
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        {"empty body", "", "EOF\n"},
        {"white space only", " \r\n\t", "EOF\n"},
        {"cut off inside the object", R"({"type":"n","slipId":4)", "unexpected EOF\n"},
        {"type letter outside the list", R"({"type":"x","slipId":0})", "invalid cash operation type\n"},
        {"amount that is not a number", R"({"slipId":1,"amount":"12,50"})",
         "strconv.ParseInt: parsing \"12,50\": invalid syntax\n"},
        {"malformed JSON", R"({x)", "invalid character 'x' at offset 1: missing a name for object member\n"},
        {"slip number of the wrong kind", R"({"slipId":"7","currency":"EUR"})",
         "json: cannot read string into field \"slipId\" of type int64\n"},
        {"not an object", "[1]", "json: cannot read array into an object\n"},
        {"time stamp that is no RFC 3339 time", R"({"timestamp":"2024-05-06 07:08:09"})",
         "parsing time \"2024-05-06 07:08:09\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \" 07:08:09\" as \"T\"\n"},
        {"null amount", R"({"slipId":1,"amount":null})", "strconv.ParseInt: parsing \"null\": invalid syntax\n"},
    };
    for (const bool enabled : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (enabled ? ", enabled" : ", disabled"));
            if (enabled) {
                enableFiscalPrinter();
            }
            const http::Response w = call("POST", "/cash-op", c.body);
            EXPECT_EQ(w.status, 400u);
            EXPECT_EQ(headers(w), kPlainText);
            EXPECT_EQ(w.body, c.answer);
        }
    }
    EXPECT_TRUE(log_.entries().empty());
    EXPECT_TRUE(fiscal_.printer->receipts().empty());
}

TEST_F(CashOpHandler, DisabledFiscalPrinterAcceptsWithoutLookingFurther) {
    for (const char* body : {"null", R"({"slipId":0})", kValidOp, "{}", R"({"type":"W"} and more)"}) {
        SCOPED_TRACE(body);
        const http::Response w = call("POST", "/cash-op", body);
        EXPECT_EQ(w.status, 204u);
        EXPECT_EQ(headers(w), kNoHeaders);
        EXPECT_EQ(w.body, "");
    }
    EXPECT_TRUE(log_.entries().empty());
    EXPECT_TRUE(fiscal_.printer->receipts().empty());
    EXPECT_TRUE(recordFiles().empty());
}

TEST_F(CashOpHandler, InvalidOperationIsLoggedAnd400) {
    struct Case {
        const char* label;
        std::string body;
        std::string error;
        std::map<std::string, std::string> opFields;
    };
    const Case cases[] = {
        {"null body: the slip number is checked first", "null", "invalid cash operations slipId",
         {{"SlipID", "0"}, {"Type", ""}, {"Timestamp", "0001-01-01T00:00:00Z"}}},
        {"currency of two letters", R"({"type":"R","slipId":9,"currency":"EU","amount":1,"timestamp":"2024-05-06T07:08:09Z"})",
         "invalid cash operations currency", {{"SlipID", "9"}, {"Type", "r"}, {"Timestamp", "2024-05-06T07:08:09Z"}}},
        {"zero amount", R"({"type":"w","slipId":-3,"currency":"EUR","amount":0.00,"timestamp":"2024-05-06T07:08:09Z"})",
         "invalid cash operations amount", {{"SlipID", "-3"}, {"Type", "w"}, {"Timestamp", "2024-05-06T07:08:09Z"}}},
        {"no time stamp", R"({"type":"n","slipId":5,"currency":"EUR","amount":1})", "invalid cash operations tstamp",
         {{"SlipID", "5"}, {"Type", "n"}, {"Timestamp", "0001-01-01T00:00:00Z"}}},
    };
    enableFiscalPrinter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log_.clear();
        const http::Response w = call("POST", "/cash-op", c.body);
        EXPECT_EQ(w.status, 400u);
        EXPECT_EQ(headers(w), kPlainText);
        EXPECT_EQ(w.body, c.error + "\n");
        auto fields = c.opFields;
        fields["error"] = c.error;
        EXPECT_EQ(log_.entries(), std::vector<LoggedEntry>{errorEntry("validating cash operation", fields)});
    }
    EXPECT_TRUE(fiscal_.printer->receipts().empty());
}

TEST_F(CashOpHandler, PrintsWithTheSnapshotsPortAndSpeed) {
    struct Case {
        const char* label;
        std::string port;
        std::int64_t baud;
        std::string body;
        std::string printedPort;
        std::int32_t printedSpeed;
    };
    const Case cases[] = {
        {"defaults", "", 0, kValidOp, "COM3", 57600},
        {"the settings' port and speed", "COM7", 9600, kValidOp, "COM7", 9600},
        {"text after the value, keys in other cases, type in capitals", "COM4", 115200,
         R"({"TYPE":"N","SLIPID":43,"Currency":"EUR","amount":"3.20","timestamp":"2024-05-06T07:08:09Z","extra":1} trailing)",
         "COM4", 115200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        enableFiscalPrinter(c.port, c.baud);
        const auto before = fiscal_.printer->receipts().size();
        const http::Response w = call("POST", "/cash-op", c.body);
        EXPECT_EQ(w.status, 204u);
        EXPECT_EQ(headers(w), kNoHeaders);
        EXPECT_EQ(w.body, "");
        const auto receipts = fiscal_.printer->receipts();
        ASSERT_EQ(receipts.size(), before + 1);
        EXPECT_EQ(receipts.back().port, c.printedPort);
        EXPECT_EQ(receipts.back().speed, c.printedSpeed);
        EXPECT_EQ(receipts.back().result, "printed");
    }
    EXPECT_TRUE(log_.entries().empty());
    EXPECT_TRUE(clock_->pauses().empty());
    EXPECT_TRUE(recordFiles().empty());
}

TEST_F(CashOpHandler, ReceiptThatCannotBePrintedIsKeptInItsRecordFile) {
    useFiscalPrinter(platform::standin::FiscalBuilder().condition(2021));
    enableFiscalPrinter();
    const http::Response w = call("POST", "/cash-op", kValidOp);
    EXPECT_EQ(w.status, 204u);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(clock_->pauses().size(), 3u);
    const auto files = recordFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "cash-operation-42-n-2024-05-06.json");
}

TEST_F(CashOpHandler, NeitherPrintedNorSavedIs500WithTheFileError) {
    useFiscalPrinter(platform::standin::FiscalBuilder().condition(2021));
    enableFiscalPrinter();
    // A file where the record directory should be: neither it nor the record can be made.
    std::ofstream(mainDir_ / "raso-cash-ops") << "in the way";
    const http::Response w = call("POST", "/cash-op", kValidOp);
    EXPECT_EQ(w.status, 500u);
    EXPECT_EQ(headers(w), kPlainText);
    EXPECT_EQ(w.body,
              "open " + (mainDir_ / "raso-cash-ops" / "cash-operation-42-n-2024-05-06.json").string() +
                  ": Not a directory\n");
}

}  // namespace
