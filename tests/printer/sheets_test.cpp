// The sheets that come out of the printer, compared with digests of the
// sheets this print path gave when it was last changed on purpose: a change in
// how pages are rendered, laid out or copied shows here as a changed digest.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/printing_standin.h"
#include "printer/job.h"
#include "printer/printer.h"
#include "printer/render_pool.h"

namespace {

using platform::standin::PrintingStandin;

const std::filesystem::path kFixtures = DOCKHAND_PRINTER_FIXTURES;

std::vector<std::uint8_t> fixture(const std::string& name) {
    std::ifstream in(kFixtures / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An A4 printer at `dpiX` (the built-in printer's sheet scaled), with `dpiY` apart.
PrintingStandin::Printer a4Printer(int dpiX, int dpiY) {
    const auto at = [dpiX](int units) { return units * dpiX / 600; };
    return {.name = "Sheet",
            .dpiX = dpiX,
            .dpiY = dpiY,
            .physicalWidth = at(4960),
            .physicalHeight = at(7016),
            .printableWidth = at(4760),
            .printableHeight = at(6816),
            .physicalOffsetX = at(100),
            .physicalOffsetY = at(100)};
}

// FNV-1a over the sheet's size and its RGB bytes.
std::string digest(const PrintingStandin::Sheet& sheet) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    const auto add = [&hash](std::uint8_t byte) {
        hash ^= byte;
        hash *= 0x100000001b3u;
    };
    for (int value : {sheet.width, sheet.height}) {
        for (int shift = 0; shift < 32; shift += 8) {
            add(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> shift));
        }
    }
    for (std::uint8_t byte : sheet.rgb) {
        add(byte);
    }
    return fmt::format("{}x{} {:016x}", sheet.width, sheet.height, hash);
}

TEST(Sheets, StayAsTheyWere) {
    struct Case {
        const char* label;
        std::string file;
        PrintingStandin::Printer printer;
        double offset;
        bool center;
        std::vector<std::string> sheets;
    };
    const Case cases[] = {
        {"A4 at 600 dpi, left edge", "a4.pdf", a4Printer(600, 600), 0, false,
         {"4960x7016 292f4e91ea74341b"}},
        {"images at 600 dpi, centred, 2 mm", "image.pdf", a4Printer(600, 600), 2, true,
         {"4960x7016 7e47ea739d9701c2"}},
        {"images at 150 dpi, -3.5 mm", "image.pdf", a4Printer(150, 150), -3.5, false,
         {"1240x1754 462cf474755d43d7"}},
        {"two page sizes at 300 dpi, centred, -2 mm", "wide-then-narrow.pdf", a4Printer(300, 300), -2, true,
         {"2480x3508 38575e58a3e01d0b", "2480x3508 0aa9c97c0992324d"}},
        {"three pages at 200 dpi, 5 mm", "three-pages.pdf", a4Printer(200, 200), 5, false,
         {"1653x2338 fc70066e7064c15a", "1653x2338 c0709045e8179199", "1653x2338 310a37ffe16e86f4"}},
        {"EPUB at 96 dpi, centred", "book.epub", a4Printer(96, 96), 0, true,
         {"793x1122 4e691dc2e2491e92"}},
        {"small page at 100 dpi across 50 dpi, 80 mm", "small.pdf", a4Printer(100, 50), 80, false,
         {"826x1169 e5c95093dbd36a81"}},
    };
    // The process's pool, and one that draws a page at a time and keeps every
    // page in the file in small pieces.
    printer::RenderPool tight({.threads = 1, .pageMemory = 1, .storeMemory = 0});
    struct Pool {
        const char* label;
        printer::RenderPool& pool;
        printer::RasterLimits limits;
    };
    const Pool pools[] = {
        {"shared pool", printer::RenderPool::shared(), {}},
        {"one page at a time, from the file", tight, {.store = {.chunkBytes = 1 << 16}}},
    };
    for (const Pool& p : pools) {
        SCOPED_TRACE(p.label);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            PrintingStandin::Config config;
            config.printers.push_back(c.printer);
            config.writePngs = false;
            config.keepSheets = true;
            PrintingStandin port(config);
            auto printed = printer::printPdf(port, "Sheet", fixture(c.file), c.offset, c.center, p.limits,
                                             printer::newJobName, p.pool);
            ASSERT_TRUE(printed.has_value()) << printed.error().text();
            const auto jobs = port.jobs();
            ASSERT_EQ(jobs.size(), 1u);
            std::vector<std::string> sheets;
            for (const auto& sheet : jobs[0].sheets) {
                sheets.push_back(digest(sheet));
            }
            EXPECT_EQ(sheets, c.sheets);
        }
    }
}

}  // namespace
