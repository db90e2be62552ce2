#include "platform/linux/printing_standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf16.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace {

using platform::DcHandle;
using platform::GdiObject;
using platform::standin::PrintingStandin;
using ::testing::ElementsAre;

using support::readFile;

using support::TempDir;

TEST(PrintingStandinConfig, ReadsTheTerminalSection) {
    auto parsed = json::parse(R"({
        "printers": [
            {"name": "Office", "status": 128, "attributes": 1024, "dpiX": 300, "dpiY": 150,
             "physicalWidth": 2480, "physicalHeight": 3508, "printableWidth": 2400, "printableHeight": 3400,
             "physicalOffsetX": 40, "physicalOffsetY": 54},
            {"name": "Receipts"}
        ],
        "defaultPrinter": "Receipts"})");
    ASSERT_TRUE(parsed.has_value());
    auto config = PrintingStandin::configFromJson(*parsed);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    ASSERT_EQ(config->printers.size(), 2u);
    const auto& office = config->printers[0];
    EXPECT_EQ(office.name, "Office");
    EXPECT_EQ(office.status, 128u);
    EXPECT_EQ(office.attributes, 1024u);
    EXPECT_EQ(office.dpiX, 300);
    EXPECT_EQ(office.dpiY, 150);
    EXPECT_EQ(office.physicalWidth, 2480);
    EXPECT_EQ(office.physicalHeight, 3508);
    EXPECT_EQ(office.printableWidth, 2400);
    EXPECT_EQ(office.printableHeight, 3400);
    EXPECT_EQ(office.physicalOffsetX, 40);
    EXPECT_EQ(office.physicalOffsetY, 54);
    // Sizes left out are the A4 600-dpi ones.
    const auto& receipts = config->printers[1];
    EXPECT_EQ(receipts.dpiX, 600);
    EXPECT_EQ(receipts.physicalWidth, 4960);
    EXPECT_EQ(receipts.printableHeight, 6816);
    EXPECT_EQ(receipts.physicalOffsetY, 100);
    EXPECT_EQ(config->defaultPrinter, "Receipts");
}

TEST(PrintingStandinConfig, WithoutPrintersTheBuiltInTerminalServes) {
    struct Case {
        const char* section;
        std::size_t printers;
        std::string defaultPrinter;
    };
    const Case cases[] = {
        {"null", 1, "Printer"},
        {"{}", 1, "Printer"},
        {R"({"printers": []})", 0, ""},
        {R"({"printers": [{"name": "A"}]})", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        auto config = PrintingStandin::configFromJson(*json::parse(c.section));
        ASSERT_TRUE(config.has_value()) << config.error().text();
        EXPECT_EQ(config->printers.size(), c.printers);
        EXPECT_EQ(config->defaultPrinter, c.defaultPrinter);
    }
    const auto builtIn = PrintingStandin::builtIn();
    ASSERT_EQ(builtIn.printers.size(), 1u);
    EXPECT_EQ(builtIn.printers[0].name, "Printer");
    EXPECT_EQ(builtIn.printers[0].status, 0u);
    EXPECT_EQ(builtIn.printers[0].dpiX, 600);
    EXPECT_EQ(builtIn.printers[0].printableWidth, 4760);
}

TEST(PrintingStandinConfig, RefusesImpossibleTerminals) {
    struct Case {
        const char* section;
        std::string error;
    };
    const Case cases[] = {
        {R"([])", "json: cannot read array into an object"},
        {R"({"printers": {}})", "json: cannot read object into field \"printers\" of type array"},
        {R"({"printers": [1]})", "printer #1: a printer is an object, not number"},
        {R"({"printers": [{"name": "A", "dpiX": "600"}]})",
         "printer #1: json: cannot read string into field \"dpiX\" of type int64"},
        {R"({"printers": [{"name": "A", "dpiX": 3000000000}]})",
         "printer #1: json: cannot read number into field \"dpiX\" of type int32"},
        {R"({"printers": [{"name": "A", "status": -1}]})",
         "printer #1: json: cannot read number into field \"status\" of type uint32"},
        {R"({"printers": [{"dpiX": 600}]})", "printer #1: no name"},
        {R"({"printers": [{"name": "A"}, {"name": "a"}]})", "printer \"a\": named twice"},
        {R"({"printers": [{"name": "A", "dpiY": 0}]})", "printer \"A\": resolutions must be positive"},
        {R"({"printers": [{"name": "A", "printableWidth": 0}]})", "printer \"A\": sizes must be positive"},
        {R"({"printers": [{"name": "A", "physicalOffsetX": 201}]})",
         "printer \"A\": the printable area must lie on the sheet"},
        {R"({"printers": [{"name": "A"}], "defaultPrinter": "B"})",
         "default printer \"B\" is not among the printers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        auto parsed = json::parse(c.section);
        ASSERT_TRUE(parsed.has_value());
        auto config = PrintingStandin::configFromJson(*parsed);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().text(), c.error);
    }
}

// A small printer whose sheet is easy to draw: 8 × 6 units, printable 6 × 4 from (1, 1).
PrintingStandin::Config smallPrinter() {
    PrintingStandin::Config config;
    config.printers.push_back({.name = "Small",
                               .dpiX = 10,
                               .dpiY = 10,
                               .physicalWidth = 8,
                               .physicalHeight = 6,
                               .printableWidth = 6,
                               .printableHeight = 4,
                               .physicalOffsetX = 1,
                               .physicalOffsetY = 1});
    config.defaultPrinter = "Small";
    config.writePngs = false;
    config.keepSheets = true;
    return config;
}

// A bottom-up 24-bit bitmap, one letter per pixel, rows given top first:
// r, g, b for the colours and '.' for black.
struct Dib {
    GdiObject bitmap;
    int width;
    int height;
};
Dib makeBitmap(PrintingStandin& port, const std::vector<std::string>& rows) {
    const int width = static_cast<int>(rows[0].size());
    const int height = static_cast<int>(rows.size());
    platform::BitmapInfoHeader header;
    header.biWidth = width;
    header.biHeight = height;
    header.biBitCount = 24;
    const auto dib = port.createDIBSection(DcHandle::null, header, platform::kDibRgbColors);
    const int stride = (width * 3 + 3) / 4 * 4;
    auto* bits = static_cast<std::uint8_t*>(dib.bits);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* bgr = bits + (height - 1 - y) * stride + x * 3;
            const char c = rows[y][x];
            bgr[0] = c == 'b' ? 0xFF : 0;
            bgr[1] = c == 'g' ? 0xFF : 0;
            bgr[2] = c == 'r' ? 0xFF : 0;
        }
    }
    return {dib.bitmap, width, height};
}

// The sheet as letters: w for white, r, g, b, '.' for black, '?' otherwise.
std::vector<std::string> letters(const PrintingStandin::Sheet& sheet) {
    std::vector<std::string> rows;
    for (int y = 0; y < sheet.height; ++y) {
        std::string row;
        for (int x = 0; x < sheet.width; ++x) {
            switch (sheet.pixel(x, y)) {
                case 0xFFFFFF: row += 'w'; break;
                case 0xFF0000: row += 'r'; break;
                case 0x00FF00: row += 'g'; break;
                case 0x0000FF: row += 'b'; break;
                case 0x000000: row += '.'; break;
                default: row += '?'; break;
            }
        }
        rows.push_back(row);
    }
    return rows;
}

std::u16string name16(const char* name) { return platform::toUtf16(name); }

// One page on the small printer with the bitmap "rgb" over "b.r" selected into
// a memory context: `copy` makes the copies, then everything is released. The
// printed sheet as letters.
using Copies = std::function<void(PrintingStandin& port, DcHandle dc, DcHandle memory)>;
std::vector<std::string> sheetAfter(const Copies& copy) {
    PrintingStandin port(smallPrinter());
    const DcHandle dc = port.createDC(name16("Small").c_str());
    EXPECT_NE(dc, DcHandle::null);
    EXPECT_EQ(port.startDoc(dc, {.docName = u"sheet", .datatype = u"RAW"}), 1);
    EXPECT_EQ(port.startPage(dc), 1);
    const Dib dib = makeBitmap(port, {"rgb", "b.r"});
    const DcHandle memory = port.createCompatibleDC(dc);
    const GdiObject stock = port.selectObject(memory, dib.bitmap);
    copy(port, dc, memory);
    EXPECT_EQ(port.endPage(dc), 1);
    port.selectObject(memory, stock);
    EXPECT_TRUE(port.deleteDC(memory));
    EXPECT_TRUE(port.deleteObject(dib.bitmap));
    EXPECT_EQ(port.endDoc(dc), 1);
    EXPECT_TRUE(port.deleteDC(dc));
    EXPECT_EQ(port.openHandles(), 0u);
    const auto jobs = port.jobs();
    if (jobs.size() != 1 || jobs[0].sheets.size() != 1) {
        ADD_FAILURE() << "not one job with one sheet";
        return {};
    }
    return letters(jobs[0].sheets[0]);
}

TEST(PrintingStandin, SheetShowsTheBitmapAtItsDevicePositionClippedToThePrintableArea) {
    const auto sheet = sheetAfter([](PrintingStandin& port, DcHandle dc, DcHandle memory) {
        // Half off the left edge, then past the right edge, then below the bottom.
        EXPECT_TRUE(port.bitBlt(dc, -1, 0, 3, 2, memory, 0, 0, platform::kSrcCopy));
        EXPECT_TRUE(port.bitBlt(dc, 5, 1, 3, 2, memory, 0, 0, platform::kSrcCopy));
        EXPECT_TRUE(port.bitBlt(dc, 2, 3, 3, 2, memory, 0, 0, platform::kSrcCopy));
    });
    EXPECT_THAT(sheet, ElementsAre("wwwwwwww",  //
                                   "wgbwwwww",  //
                                   "w.rwwwrw",  //
                                   "wwwwwwbw",  //
                                   "wwwrgbww",  //
                                   "wwwwwwww"));
}

// Offsets far off the sheet saturate at the ends of the 32-bit range; the
// copy must clip them without overflowing.
TEST(PrintingStandin, CopiesAtTheEndsOfTheCoordinateRangeLandNowhere) {
    struct Case {
        const char* label;
        int x;
        int sourceX;
    };
    const Case cases[] = {
        {"far right", std::numeric_limits<int>::max(), 0},
        {"far left", std::numeric_limits<int>::min(), 0},
        {"far right, source before the bitmap", std::numeric_limits<int>::max(), -1},
        {"far left, source inside the bitmap", std::numeric_limits<int>::min(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto sheet = sheetAfter([&c](PrintingStandin& port, DcHandle dc, DcHandle memory) {
            EXPECT_TRUE(port.bitBlt(dc, c.x, 0, 3, 2, memory, c.sourceX, 0, platform::kSrcCopy));
        });
        EXPECT_THAT(sheet, ::testing::Each(std::string(8, 'w')));
    }
}

TEST(PrintingStandin, RecordsJobsInTheOutputFolder) {
    TempDir dir;
    auto config = smallPrinter();
    config.outputDir = dir.path();
    config.writePngs = true;
    PrintingStandin port(config);
    const DcHandle dc = port.createDC(u"small");
    ASSERT_GT(port.startDoc(dc, {.docName = u"K\u00FCche <1>", .datatype = u"RAW"}), 0);
    for (int page = 0; page < 2; ++page) {
        ASSERT_EQ(port.startPage(dc), 1);
        const Dib dib = makeBitmap(port, {"rg", "b."});
        const DcHandle memory = port.createCompatibleDC(dc);
        const GdiObject stock = port.selectObject(memory, dib.bitmap);
        EXPECT_TRUE(port.bitBlt(dc, page, 0, 2, 2, memory, 0, 0, platform::kSrcCopy));
        ASSERT_EQ(port.endPage(dc), 1);
        port.selectObject(memory, stock);
        port.deleteDC(memory);
        port.deleteObject(dib.bitmap);
    }
    ASSERT_EQ(port.endDoc(dc), 1);
    ASSERT_GT(port.startDoc(dc, {.docName = u"second", .datatype = u"RAW"}), 0);
    ASSERT_EQ(port.abortDoc(dc), 1);
    port.deleteDC(dc);

    const auto jobs = port.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].folder, dir.path() / "job-0001");
    EXPECT_EQ(readFile(dir.path() / "job-0001" / "job.json"),
              "{\"document\":\"K\xC3\xBC" "che \\u003c1\\u003e\",\"datatype\":\"RAW\",\"printer\":\"Small\","
              "\"pages\":2,\"state\":\"ended\"}\n");
    EXPECT_EQ(readFile(dir.path() / "job-0002" / "job.json"),
              "{\"document\":\"second\",\"datatype\":\"RAW\",\"printer\":\"Small\",\"pages\":0,\"state\":\"aborted\"}\n");

    // The PNG holds the kept sheet: IHDR 8 × 6, 8-bit RGB, and rows that inflate to it.
    const std::string png = readFile(dir.path() / "job-0001" / "page-2.png");
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1A\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png.substr(16, 10), std::string("\0\0\0\x08\0\0\0\x06\x08\x02", 10));
    const std::size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    const auto at = reinterpret_cast<const unsigned char*>(png.data()) + idat - 4;
    const uLong idatSize = (uLong{at[0]} << 24) | (uLong{at[1]} << 16) | (uLong{at[2]} << 8) | at[3];
    std::vector<unsigned char> raw(6 * (1 + 8 * 3));
    uLongf rawSize = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &rawSize, at + 8, idatSize), Z_OK);
    ASSERT_EQ(rawSize, raw.size());
    const auto& sheet = jobs[0].sheets[1];
    for (int y = 0; y < 6; ++y) {
        SCOPED_TRACE(y);
        EXPECT_EQ(raw[y * 25], 0);
        EXPECT_EQ(0, std::memcmp(raw.data() + y * 25 + 1, sheet.rgb.data() + y * 24, 24));
    }
    EXPECT_EQ(letters(sheet)[1], "wwrgwwww");
}

TEST(PrintingStandin, EnumeratesWithTheSizeQueryProtocol) {
    PrintingStandin::Config config;
    config.printers = {{.name = "A", .status = 0x80}, {.name = "Zw\u00F6lf", .attributes = 0x400}};
    PrintingStandin port(config);

    std::byte probe[1]{};
    std::uint32_t needed = 0;
    std::uint32_t returned = 7;
    EXPECT_FALSE(port.enumPrinters(6, probe, needed, returned));
    EXPECT_EQ(port.lastError(), platform::kErrorInsufficientBuffer);
    EXPECT_EQ(needed, 2 * sizeof(platform::PrinterInfo2) + 2 * 2 + 6 * 2);
    EXPECT_EQ(returned, 0u);

    std::vector<std::byte> buffer(needed);
    ASSERT_TRUE(port.enumPrinters(6, buffer, needed, returned));
    ASSERT_EQ(returned, 2u);
    const auto first = port.printerInfo(buffer, 0);
    const auto second = port.printerInfo(buffer, 1);
    EXPECT_EQ(std::u16string_view(first.printerName), u"A");
    EXPECT_EQ(first.status, 0x80u);
    EXPECT_EQ(std::u16string_view(second.printerName), u"Zw\u00F6lf");
    EXPECT_EQ(second.attributes, 0x400u);
    // The names live in the caller's buffer.
    EXPECT_GE(reinterpret_cast<const std::byte*>(second.printerName), buffer.data());
    EXPECT_LT(reinterpret_cast<const std::byte*>(second.printerName), buffer.data() + buffer.size());

    PrintingStandin empty(PrintingStandin::Config{});
    EXPECT_TRUE(empty.enumPrinters(6, probe, needed, returned));
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(returned, 0u);
}

TEST(PrintingStandin, DefaultPrinterWithTheSizeQueryProtocol) {
    PrintingStandin port(smallPrinter());
    char16_t probe[1]{};
    std::uint32_t size = 0;
    EXPECT_FALSE(port.getDefaultPrinter(probe, size));
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(port.lastError(), platform::kErrorInsufficientBuffer);
    std::u16string name(6, u'x');
    EXPECT_TRUE(port.getDefaultPrinter(name.data(), size));
    EXPECT_EQ(name, std::u16string(u"Small\0", 6));

    PrintingStandin none(PrintingStandin::Config{});
    size = 0;
    EXPECT_FALSE(none.getDefaultPrinter(probe, size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(none.lastError(), platform::kErrorFileNotFound);
}

TEST(PrintingStandin, KeepsWindowsRulesForSelectedBitmaps) {
    PrintingStandin port(smallPrinter());
    const Dib dib = makeBitmap(port, {"r"});
    const DcHandle first = port.createCompatibleDC(DcHandle::null);
    const DcHandle second = port.createCompatibleDC(DcHandle::null);
    const GdiObject stock = port.selectObject(first, dib.bitmap);
    EXPECT_NE(stock, GdiObject::null);
    EXPECT_EQ(port.selectObject(second, dib.bitmap), GdiObject::null) << "selected into two contexts";
    EXPECT_FALSE(port.deleteObject(dib.bitmap)) << "deleted while selected";
    EXPECT_EQ(port.selectObject(first, stock), dib.bitmap);
    EXPECT_TRUE(port.deleteObject(dib.bitmap));
    EXPECT_TRUE(port.deleteDC(first));
    EXPECT_TRUE(port.deleteDC(second));
    EXPECT_FALSE(port.deleteDC(second));
    EXPECT_EQ(port.lastError(), platform::kErrorInvalidHandle);
    EXPECT_EQ(port.openHandles(), 0u);
    EXPECT_THAT(port.calls(), ElementsAre("CreateDIBSection(null, 1x1x24, 0) = bmp1",  //
                                          "CreateCompatibleDC(null) = mem1",           //
                                          "CreateCompatibleDC(null) = mem2",           //
                                          "SelectObject(mem1, bmp1) = stock1",         //
                                          "SelectObject(mem2, bmp1) = null",           //
                                          "DeleteObject(bmp1) = 0",                    //
                                          "SelectObject(mem1, stock1) = bmp1",         //
                                          "DeleteObject(bmp1) = 1",                    //
                                          "DeleteDC(mem1) = 1",                        //
                                          "DeleteDC(mem2) = 1",                        //
                                          "DeleteDC(mem2) = 0"));
}

TEST(PrintingStandin, InjectedFaultsHitTheChosenCalls) {
    PrintingStandin port(smallPrinter());
    port.inject({.call = "StartPage", .occurrence = 2, .result = -3});
    port.inject({.call = "CreateIC", .result = 0, .lastError = platform::kErrorAccessDenied});
    EXPECT_EQ(port.createIC(u"Small"), DcHandle::null);
    EXPECT_EQ(port.lastError(), platform::kErrorAccessDenied);
    EXPECT_EQ(port.createIC(u"Small"), DcHandle::null);

    const DcHandle dc = port.createDC(u"Small");
    ASSERT_GT(port.startDoc(dc, {.docName = u"d", .datatype = u"RAW"}), 0);
    EXPECT_EQ(port.startPage(dc), 1);
    EXPECT_EQ(port.endPage(dc), 1);
    EXPECT_EQ(port.startPage(dc), -3);
    EXPECT_EQ(port.startPage(dc), 1);
    EXPECT_EQ(port.endPage(dc), 1);
    EXPECT_EQ(port.endDoc(dc), 1);
    EXPECT_TRUE(port.deleteDC(dc));
    EXPECT_EQ(port.jobs().at(0).pages, 2);
    // An unknown printer fails by itself, with Windows' code.
    EXPECT_EQ(port.createDC(u"Other"), DcHandle::null);
    EXPECT_EQ(port.lastError(), platform::kErrorInvalidPrinterName);
}

// The service queries the printers for every status request as long as it
// runs: what the stand-in keeps of it must not grow with that.
TEST(PrintingStandin, KeepsItsRecordsBoundedOverALongRun) {
    using platform::standin::kLogCapacity;
    PrintingStandin::Config config = smallPrinter();
    config.keepSheets = false;
    PrintingStandin port(config);

    const DcHandle first = port.createIC(u"Small");
    EXPECT_TRUE(port.deleteDC(first));
    for (std::size_t i = 0; i < kLogCapacity / 2; ++i) {
        EXPECT_TRUE(port.deleteDC(port.createIC(u"Small")));
    }
    // A handle released long ago keeps its name.
    EXPECT_FALSE(port.deleteDC(first));
    // Three calls too many: the oldest three have gone.
    const auto calls = port.calls();
    ASSERT_EQ(calls.size(), kLogCapacity);
    EXPECT_EQ(calls.front(), "DeleteDC(ic2) = 1");
    EXPECT_EQ(calls[calls.size() - 2], fmt::format("DeleteDC(ic{}) = 1", kLogCapacity / 2 + 1));
    EXPECT_EQ(calls.back(), "DeleteDC(ic1) = 0");

    // A job that never ends stays however many others end after it.
    const DcHandle stuck = port.createDC(u"Small");
    EXPECT_EQ(port.startDoc(stuck, {.docName = u"stuck", .datatype = u"RAW"}), 1);
    const int ended = static_cast<int>(kLogCapacity) + 1;
    for (int i = 0; i < ended; ++i) {
        const DcHandle dc = port.createDC(u"Small");
        EXPECT_EQ(port.startDoc(dc, {.docName = u"job", .datatype = u"RAW"}), i + 2);
        EXPECT_EQ(port.endDoc(dc), 1);
        EXPECT_TRUE(port.deleteDC(dc));
    }
    const auto jobs = port.jobs();
    ASSERT_EQ(jobs.size(), kLogCapacity + 1);
    EXPECT_EQ(jobs.front().document, "stuck");
    EXPECT_EQ(jobs.front().state, PrintingStandin::JobState::printing);
    EXPECT_EQ(jobs[1].document, "job");
    EXPECT_EQ(port.calls().back(), fmt::format("DeleteDC(dc{}) = 1", ended + 1));
}

TEST(PrintingStandin, LastErrorBelongsToTheThreadAndTheStandin) {
    PrintingStandin port(smallPrinter());
    PrintingStandin other(smallPrinter());
    EXPECT_EQ(port.createIC(u"Other"), DcHandle::null);
    EXPECT_EQ(port.lastError(), platform::kErrorInvalidPrinterName);
    EXPECT_EQ(other.lastError(), 0u);
    std::uint32_t elsewhere = 1;
    std::thread([&] { elsewhere = port.lastError(); }).join();
    EXPECT_EQ(elsewhere, 0u);
    EXPECT_EQ(port.lastError(), platform::kErrorInvalidPrinterName);
}

}  // namespace
