#include "printer/job.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/printing_standin.h"
#include "printer/document.h"
#include "printer/gdi.h"
#include "printer/printer.h"
#include "reference.h"
#include "support/files.h"
#include "support/pdf_file.h"
#include "uid/uid.h"
#include "handles/unique_any.h"

namespace {

using platform::standin::PrintingStandin;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::filesystem::path kFixtures = DOCKHAND_PRINTER_FIXTURES;

std::vector<std::uint8_t> fixture(const std::string& name) {
    std::ifstream in(kFixtures / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// An A4 sheet at 72 dpi, so that jobs render in milliseconds.
PrintingStandin::Config lowResolution() {
    PrintingStandin::Config config;
    config.printers.push_back({.name = "Low",
                               .dpiX = 72,
                               .dpiY = 72,
                               .physicalWidth = 595,
                               .physicalHeight = 842,
                               .printableWidth = 567,
                               .printableHeight = 814,
                               .physicalOffsetX = 14,
                               .physicalOffsetY = 14});
    config.defaultPrinter = "Low";
    config.writePngs = false;
    return config;
}

std::vector<std::string> tail(const std::vector<std::string>& calls, std::size_t n) {
    return {calls.end() - static_cast<std::ptrdiff_t>(std::min(n, calls.size())), calls.end()};
}

bool called(const std::vector<std::string>& calls, std::string_view name) {
    return std::ranges::any_of(calls, [&](const std::string& call) { return call.starts_with(name); });
}

TEST(PrintPdf, OnePageJobReleasesInReverseOrder) {
    PrintingStandin port(lowResolution());
    auto printed = printer::printPdf(port, "Low", fixture("a4.pdf"), 0, false);
    ASSERT_TRUE(printed.has_value()) << printed.error().text();
    EXPECT_THAT(port.calls(), ElementsAre("CreateDC(Low) = dc1",                                         //
                                          "GetDeviceCaps(dc1, 88) = 72",                                 //
                                          "GetDeviceCaps(dc1, 90) = 72",                                 //
                                          "StartDoc(dc1, RAW) = 1",                                      //
                                          "StartPage(dc1) = 1",                                          //
                                          "CreateDIBSection(null, 595x842x24, 0) = bmp1",                //
                                          "CreateCompatibleDC(dc1) = mem1",                              //
                                          "SelectObject(mem1, bmp1) = stock1",                           //
                                          "BitBlt(dc1, 0, 0, 595, 842, mem1, 0, 0, 0xcc0020) = 1",       //
                                          "EndPage(dc1) = 1",                                            //
                                          "SelectObject(mem1, stock1) = bmp1",                           //
                                          "DeleteDC(mem1) = 1",                                          //
                                          "DeleteObject(bmp1) = 1",                                      //
                                          "EndDoc(dc1) = 1",                                             //
                                          "DeleteDC(dc1) = 1"));
    const auto jobs = port.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].datatype, "RAW");
    EXPECT_EQ(jobs[0].printer, "Low");
    EXPECT_EQ(jobs[0].pages, 1);
    EXPECT_EQ(jobs[0].state, PrintingStandin::JobState::ended);
    EXPECT_EQ(port.openHandles(), 0u);
}

TEST(PrintPdf, JobFailuresAbortByTheRules) {
    struct Case {
        const char* label;
        PrintingStandin::Fault fault;
        std::string error;
        PrintingStandin::JobState state;
        int pages;
        std::vector<std::string> tail;
    };
    const Case cases[] = {
        {"StartDoc fails",
         {.call = "StartDoc", .result = 0},
         "windows API StartDoc() failed, rc=0",
         PrintingStandin::JobState::printing,
         0,
         {"GetDeviceCaps(dc1, 90) = 72", "StartDoc(dc1, RAW) = 0", "DeleteDC(dc1) = 1"}},
        {"StartDoc gives an error code",
         {.call = "StartDoc", .result = -1},
         "windows API StartDoc() failed, rc=-1",
         PrintingStandin::JobState::printing,
         0,
         {"StartDoc(dc1, RAW) = -1", "DeleteDC(dc1) = 1"}},
        {"third page does not start",
         {.call = "StartPage", .occurrence = 3, .result = 0},
         "page print failed (#2): windows API StartPage() failed, rc=0",
         PrintingStandin::JobState::aborted,
         2,
         {"DeleteObject(bmp2) = 1", "StartPage(dc1) = 0", "AbortDoc(dc1) = 1", "DeleteDC(dc1) = 1"}},
        {"no bitmap for the first page",
         {.call = "CreateDIBSection", .occurrence = 1},
         "page print failed (#0): failed to convert image to HIMAGE: creating HBITMAP with CreateDIBSection() failed",
         PrintingStandin::JobState::aborted,
         0,
         {"StartPage(dc1) = 1", "CreateDIBSection(null, 595x842x24, 0) = null", "AbortDoc(dc1) = 1",
          "DeleteDC(dc1) = 1"}},
        {"second copy fails",
         {.call = "BitBlt", .occurrence = 2},
         "page print failed (#1): windows API BitBlt() failed",
         PrintingStandin::JobState::aborted,
         1,
         {"BitBlt(dc1, 0, 0, 595, 842, mem2, 0, 0, 0xcc0020) = 0", "SelectObject(mem2, stock2) = bmp2",
          "DeleteDC(mem2) = 1", "DeleteObject(bmp2) = 1", "AbortDoc(dc1) = 1", "DeleteDC(dc1) = 1"}},
        {"third page does not end",
         {.call = "EndPage", .occurrence = 3, .result = -1},
         "page print failed (#2): windows API EndPage() failed, rc=-1",
         PrintingStandin::JobState::aborted,
         2,
         {"EndPage(dc1) = -1", "SelectObject(mem3, stock3) = bmp3", "DeleteDC(mem3) = 1", "DeleteObject(bmp3) = 1",
          "AbortDoc(dc1) = 1", "DeleteDC(dc1) = 1"}},
        {"EndDoc fails",
         {.call = "EndDoc", .result = 0},
         "windows API EndDoc() failed, rc=0",
         PrintingStandin::JobState::aborted,
         3,
         {"DeleteObject(bmp3) = 1", "EndDoc(dc1) = 0", "AbortDoc(dc1) = 1", "DeleteDC(dc1) = 1"}},
    };
    const auto document = fixture("three-pages.pdf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PrintingStandin port(lowResolution());
        port.inject(c.fault);
        auto printed = printer::printPdf(port, "Low", document, 0, false);
        ASSERT_FALSE(printed.has_value());
        EXPECT_EQ(printed.error().text(), c.error);
        const auto calls = port.calls();
        EXPECT_THAT(tail(calls, c.tail.size()), ElementsAreArray(c.tail));
        EXPECT_EQ(std::ranges::count_if(calls, [](const std::string& call) { return call.starts_with("AbortDoc"); }),
                  c.state == PrintingStandin::JobState::aborted ? 1 : 0);
        const auto jobs = port.jobs();
        if (c.state == PrintingStandin::JobState::printing) {
            EXPECT_TRUE(jobs.empty());
        } else {
            ASSERT_EQ(jobs.size(), 1u);
            EXPECT_EQ(jobs[0].state, c.state);
            EXPECT_EQ(jobs[0].pages, c.pages);
        }
        EXPECT_EQ(port.openHandles(), 0u);
    }
}

TEST(PrintPdf, PageErrorKeepsItsCauses) {
    PrintingStandin port(lowResolution());
    port.inject({.call = "CreateDIBSection"});
    auto printed = printer::printPdf(port, "Low", fixture("a4.pdf"), 0, false);
    ASSERT_FALSE(printed.has_value());
    auto page = printed.error().cause();
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->text(), "failed to convert image to HIMAGE: creating HBITMAP with CreateDIBSection() failed");
    auto bitmap = page->cause();
    ASSERT_TRUE(bitmap.has_value());
    EXPECT_EQ(bitmap->text(), "creating HBITMAP with CreateDIBSection() failed");
}

TEST(PrintPdf, BadDocumentsFailBeforeTheDeviceContextOpens) {
    struct Case {
        const char* label;
        std::vector<std::uint8_t> document;
        std::string error;
    };
    const Case cases[] = {
        {"password", fixture("password.pdf"), "fitz: document needs password"},
        {"empty body", {}, "fitz: cannot open document"},
        {"not a document", bytes("hello, printer\n"), "fitz: cannot open document"},
        {"PDF header only", bytes("%PDF-1.7\n"), "fitz: cannot open document"},
        {"no pages", fixture("no-pages.pdf"), "fitz: document has no pages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PrintingStandin port(lowResolution());
        auto printed = printer::printPdf(port, "Low", c.document, 0, false);
        ASSERT_FALSE(printed.has_value());
        EXPECT_EQ(printed.error().text(), c.error);
        EXPECT_TRUE(port.calls().empty());
    }
}

TEST(PrintPdf, APageBeyondTheBoundFailsBeforeAnyJob) {
    PrintingStandin port(PrintingStandin::builtIn());
    auto printed = printer::printPdf(port, "Printer", fixture("huge-page.pdf"), 0, false);
    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error().text(),
              "page #0 too large to print: 120000x120000 pixels at 600 dpi need 57600000000 bytes, the limit is "
              "1200000000");
    EXPECT_THAT(port.calls(), ElementsAre("CreateDC(Printer) = dc1", "GetDeviceCaps(dc1, 88) = 600",
                                          "GetDeviceCaps(dc1, 90) = 600", "DeleteDC(dc1) = 1"));
}

// Pages of `points` square drawn through a transparency group of the page
// and a knockout group inside it: drawing one needs buffers of its raster's
// size, about 15 MiB for 1,000 points at 72 dpi.
std::string pagesWithGroups(int pages, int points) {
    support::PdfFile pdf;
    const int inner = pdf.addStream(
        fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 {0} {0}] /Group << /S /Transparency /K true >>", points),
        fmt::format("0 0 1 rg 0 0 {0} {0} re f", points));
    return pdf.withPages([&](int tree) {
        std::vector<int> added;
        for (int i = 0; i < pages; ++i) {
            added.push_back(pdf.add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 {} {}] /Group << /S "
                                                "/Transparency >> /Resources << /XObject << /X {} 0 R >> >> "
                                                "/Contents {} 0 R >>",
                                                tree, points, points, inner, pdf.addStream("", "/X Do"))));
        }
        return added;
    });
}

TEST(PrintPdf, PagesThatFitTheJobsMemoryAlonePrintWhateverIsDrawnBesideThem) {
    // Two such pages drawn at once need more than the job's bound; the pool
    // draws four at a time.
    printer::RenderPool pool({.threads = 4});
    PrintingStandin port(lowResolution());
    auto printed = printer::printPdf(port, "Low", bytes(pagesWithGroups(12, 1000)), 0, false,
                                     {.documentMemory = 20 << 20}, printer::newJobName, pool);
    ASSERT_TRUE(printed.has_value()) << printed.error().text();
    const auto jobs = port.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].pages, 12);
    EXPECT_EQ(pool.documentMemory().held(), 0u);
}

TEST(PrintPdf, DocumentsPrintWhole) {
    struct Case {
        const char* label;
        std::string file;
        PrintingStandin::Config terminal;
        std::string printer;
        int pages;
    };
    const Case cases[] = {
        {"an EPUB publication, like a PDF", "book.epub", lowResolution(), "Low", 1},
        // More than 3 GB of rasters at 600 dpi, far more than the pool holds at once.
        {"22 A4 pages", "twenty-two-pages.pdf", PrintingStandin::builtIn(), "Printer", 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PrintingStandin port(c.terminal);
        auto printed = printer::printPdf(port, c.printer, fixture(c.file), 0, false);
        ASSERT_TRUE(printed.has_value()) << printed.error().text();
        const auto jobs = port.jobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].state, PrintingStandin::JobState::ended);
        EXPECT_EQ(jobs[0].pages, c.pages);
        EXPECT_EQ(port.openHandles(), 0u);
    }
}

// The document read as it is needed, as from a request body's file; reads
// that reach `failFrom` fail.
printer::DocumentReader readerOver(const std::vector<std::uint8_t>& bytes,
                                   std::uint64_t failFrom = std::numeric_limits<std::uint64_t>::max()) {
    return {.size = bytes.size(), .readAt = [&bytes, failFrom](std::uint64_t offset, std::span<char> buffer) -> errors::Status {
                if (offset + buffer.size() > failFrom) return errors::fail("read body.tmp: Input/output error");
                std::memcpy(buffer.data(), bytes.data() + offset, buffer.size());
                return {};
            }};
}

TEST(PrintPdf, ADocumentReadAsItIsNeededPrintsAsOneInMemory) {
    for (const std::string file : {"three-pages.pdf", "book.epub"}) {
        SCOPED_TRACE(file);
        auto config = lowResolution();
        config.keepSheets = true;
        const auto bytes = fixture(file);
        PrintingStandin fromMemory(config);
        PrintingStandin fromReader(config);
        ASSERT_TRUE(printer::printPdf(fromMemory, "Low", bytes, 0, false).has_value());
        auto printed = printer::printPdf(fromReader, "Low", readerOver(bytes), 0, false);
        ASSERT_TRUE(printed.has_value()) << printed.error().text();
        const auto want = fromMemory.jobs();
        const auto got = fromReader.jobs();
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].sheets.size(), want[0].sheets.size());
        for (std::size_t i = 0; i < got[0].sheets.size(); ++i) EXPECT_TRUE(got[0].sheets[i].rgb == want[0].sheets[i].rgb);
    }
}

TEST(PrintPdf, ADocumentThatCannotBeReadFailsBeforeAnyJob) {
    struct Case {
        const char* label;
        std::uint64_t failFrom;
        std::string error;
    };
    const Case cases[] = {
        {"its first bytes", 0, "read body.tmp: Input/output error"},
        {"the rest", 64, "fitz: cannot open document"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PrintingStandin port(lowResolution());
        const auto bytes = fixture("a4.pdf");
        auto printed = printer::printPdf(port, "Low", readerOver(bytes, c.failFrom), 0, false);
        ASSERT_FALSE(printed.has_value());
        EXPECT_EQ(printed.error().text(), c.error);
        EXPECT_TRUE(port.jobs().empty());
        EXPECT_TRUE(port.calls().empty());
    }
}

TEST(PrintPdf, APageThatCannotBeDrawnFailsBeforeAnyJob) {
    struct Case {
        const char* label;
        std::string document;
        std::uint64_t jobMemory;
        std::uint64_t allJobsMemory;
        std::string error;
    };
    constexpr std::uint64_t kMiB = 1 << 20;
    const std::string doubling = support::pdfOfDoublingForms(30);
    const Case cases[] = {
        {"a page missing from the page tree", support::readFile(kFixtures / "broken-page.pdf"),
         printer::kDocumentMemory, 1ULL << 30, "cannot find page 4 in page tree"},
        {"forms drawing each other twice", doubling, 64 * kMiB, 1ULL << 30,
         "page #0: drawing it takes the job beyond 67108864 bytes of memory"},
        {"millions of nested graphics states", support::pdfOfNestedSaves(5'000'000), 64 * kMiB, 1ULL << 30,
         "page #0: drawing it takes the job beyond 67108864 bytes of memory"},
        {"all jobs' bound before the job's", doubling, 64 * kMiB, 32 * kMiB,
         "page #0: drawing it takes print jobs together beyond 33554432 bytes of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        printer::RenderPool pool({.threads = 2, .documentMemory = c.allJobsMemory});
        PrintingStandin port(lowResolution());
        auto printed = printer::printPdf(port, "Low", bytes(c.document), 0, false, {.documentMemory = c.jobMemory},
                                         printer::newJobName, pool);
        ASSERT_FALSE(printed.has_value());
        EXPECT_EQ(printed.error().text(), c.error);
        EXPECT_THAT(port.calls(), ElementsAre("CreateDC(Low) = dc1", "GetDeviceCaps(dc1, 88) = 72",
                                              "GetDeviceCaps(dc1, 90) = 72", "DeleteDC(dc1) = 1"));
        EXPECT_TRUE(port.jobs().empty());
        // Everything MuPDF held for the job is given back with it.
        EXPECT_EQ(pool.documentMemory().held(), 0u);
    }
}

TEST(PrintPdf, ThePageBoundIsBytesOfRaster) {
    // An A4 page at 72 dpi is 595 × 842 × 4 = 2003960 bytes.
    PrintingStandin port(lowResolution());
    const auto a4 = fixture("a4.pdf");
    EXPECT_TRUE(printer::printPdf(port, "Low", a4, 0, false, {.perPage = 2003960}).has_value());
    auto page = printer::printPdf(port, "Low", a4, 0, false, {.perPage = 2003959});
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().text(),
              "page #0 too large to print: 595x842 pixels at 72 dpi need 2003960 bytes, the limit is 2003959");
    EXPECT_EQ(port.jobs().size(), 1u);
}

TEST(PrintPdf, PagesThatCannotBeStoredFailBeforeAnyJob) {
    struct Case {
        const char* label;
        printer::PageStore::Options store;
        std::string error;
    };
    const auto missing = std::filesystem::temp_directory_path() / "printer-job-test-no-such-folder";
    const Case cases[] = {
        {"beyond the document's bound", {.maxBytes = 1},
         "document too large to print: storing page #0 takes its pages beyond 1 bytes"},
        {"no temporary file", {.folder = missing}, "cannot store page #0: open " + missing.string()},
    };
    // No store memory, so every page goes to the file and every page fails,
    // in whatever order the workers finish them: the first page's failure is
    // the one reported.
    printer::RenderPool pool({.threads = 4, .storeMemory = 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PrintingStandin port(lowResolution());
        auto printed = printer::printPdf(port, "Low", fixture("three-pages.pdf"), 0, false,
                                         {.store = c.store}, printer::newJobName, pool);
        ASSERT_FALSE(printed.has_value());
        EXPECT_TRUE(printed.error().text().starts_with(c.error)) << printed.error().text();
        EXPECT_THAT(tail(port.calls(), 2), ElementsAre("GetDeviceCaps(dc1, 90) = 72", "DeleteDC(dc1) = 1"));
    }
}

TEST(PrintPdf, UnknownPrinter) {
    PrintingStandin port(lowResolution());
    auto printed = printer::printPdf(port, "Missing", fixture("a4.pdf"), 0, false);
    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error().text(), "Cannot open device information context");
    EXPECT_THAT(port.calls(), ElementsAre("CreateDC(Missing) = null"));
}

TEST(PrintPdf, EveryPageSitsWhereTheFirstPageWasCentred) {
    PrintingStandin port(lowResolution());
    // 2 mm at 72 dpi is 5 units; HORZRES 567: 283 - 297 + 5 = -9.
    auto printed = printer::printPdf(port, "Low", fixture("wide-then-narrow.pdf"), 2, true);
    ASSERT_TRUE(printed.has_value()) << printed.error().text();
    std::vector<std::string> copies;
    for (const auto& call : port.calls()) {
        if (call.starts_with("BitBlt")) {
            copies.push_back(call);
        }
    }
    EXPECT_THAT(copies, ElementsAre("BitBlt(dc1, -9, 0, 595, 842, mem1, 0, 0, 0xcc0020) = 1",
                                    "BitBlt(dc1, -9, 0, 298, 421, mem2, 0, 0, 0xcc0020) = 1"));
}

TEST(PrintPdf, PagesAreDrawnAtTheHorizontalResolutionInBothDirections) {
    auto config = lowResolution();
    config.printers[0].dpiY = 36;
    PrintingStandin port(config);
    ASSERT_TRUE(printer::printPdf(port, "Low", fixture("a4.pdf"), 0, false).has_value());
    EXPECT_TRUE(called(port.calls(), "BitBlt(dc1, 0, 0, 595, 842,"));
}

// The sheet the job should give: MuPDF's own rendering at the printer's
// resolution, its left edge at `left` device units, clipped to the printable area.
std::vector<std::uint8_t> expectedSheet(const PrintingStandin::Printer& p, const std::string& file, int left) {
    int width = 0;
    int height = 0;
    unsigned char* rgb = nullptr;
    EXPECT_EQ(reference_render((kFixtures / file).c_str(), 0, static_cast<float>(p.dpiX / 72.0), &width, &height,
                               &rgb),
              0);
    handles::UniqueAny<unsigned char*, std::free> owner(rgb);
    std::vector<std::uint8_t> sheet(static_cast<std::size_t>(p.physicalWidth) * p.physicalHeight * 3, 0xFF);
    for (int y = 0; y < std::min(height, p.printableHeight); ++y) {
        for (int x = std::max(0, left); x < std::min(left + width, p.printableWidth); ++x) {
            const unsigned char* from = rgb + (static_cast<std::size_t>(y) * width + (x - left)) * 3;
            std::uint8_t* to =
                sheet.data() + (static_cast<std::size_t>(y + p.physicalOffsetY) * p.physicalWidth + x + p.physicalOffsetX) * 3;
            std::copy(from, from + 3, to);
        }
    }
    return sheet;
}

TEST(PrintPdf, SheetMatchesMuPDFsOwnRenderingAtTheOffset) {
    struct Case {
        double offset;
        int left;
    };
    const Case cases[] = {
        {5, 19},     // 19.69 units at 100 dpi
        {-20, -78},  // the left 78 columns are cut off at the printable area
        {80, 314},   // only the first 46 columns lie within the printable width
    };
    PrintingStandin::Config config;
    config.printers.push_back({.name = "Sheet",
                               .dpiX = 100,
                               .dpiY = 100,
                               .physicalWidth = 400,
                               .physicalHeight = 300,
                               .printableWidth = 360,
                               .printableHeight = 260,
                               .physicalOffsetX = 20,
                               .physicalOffsetY = 20});
    config.writePngs = false;
    config.keepSheets = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        PrintingStandin port(config);
        auto printed = printer::printPdf(port, "Sheet", fixture("small.pdf"), c.offset, false);
        ASSERT_TRUE(printed.has_value()) << printed.error().text();
        const auto jobs = port.jobs();
        ASSERT_EQ(jobs.size(), 1u);
        ASSERT_EQ(jobs[0].sheets.size(), 1u);
        const auto& sheet = jobs[0].sheets[0];
        const auto expected = expectedSheet(config.printers[0], "small.pdf", c.left);
        ASSERT_EQ(sheet.rgb.size(), expected.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            differing += sheet.rgb[i] != expected[i] ? 1 : 0;
        }
        EXPECT_EQ(differing, 0u);
        // Something was printed at all: the blue square of the page.
        EXPECT_NE(std::ranges::count(sheet.rgb, 0xFF), static_cast<std::ptrdiff_t>(sheet.rgb.size()));
    }
}

TEST(PrintPdf, EveryJobIsNamedWithANewIdentifier) {
    PrintingStandin port(lowResolution());
    const auto document = fixture("a4.pdf");
    ASSERT_TRUE(printer::printPdf(port, "Low", document, 0, false).has_value());
    ASSERT_TRUE(printer::printPdf(port, "Low", document, 0, false).has_value());
    const auto jobs = port.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(jobs[0].document, uuid)) << jobs[0].document;
    EXPECT_TRUE(std::regex_match(jobs[1].document, uuid)) << jobs[1].document;
    EXPECT_NE(jobs[0].document, jobs[1].document);
}

TEST(PrintPdf, NoJobNameNoJob) {
    PrintingStandin port(lowResolution());
    const printer::JobNamer failing = []() -> std::string { throw uid::Fault("random source failed"); };
    EXPECT_THROW((void)printer::printPdf(port, "Low", fixture("a4.pdf"), 0, false, {}, failing), uid::Fault);
    EXPECT_FALSE(called(port.calls(), "StartDoc"));
    EXPECT_EQ(port.openHandles(), 0u);
}

TEST(PrintPdf, JobsAtTheSameTimeRunSideBySide) {
    PrintingStandin port(lowResolution());
    const auto document = fixture("three-pages.pdf");
    std::vector<errors::Status> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] { result = printer::printPdf(port, "Low", document, 0, false); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        EXPECT_TRUE(result.has_value()) << result.error().text();
    }
    const auto jobs = port.jobs();
    ASSERT_EQ(jobs.size(), 4u);
    for (const auto& job : jobs) {
        EXPECT_EQ(job.state, PrintingStandin::JobState::ended);
        EXPECT_EQ(job.pages, 3);
    }
    EXPECT_EQ(port.openHandles(), 0u);
}

TEST(PrintPdf, JobsAppearInTheOutputFolder) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("printer-job-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(dir);
    auto config = lowResolution();
    config.outputDir = dir;
    config.writePngs = true;
    PrintingStandin port(config);
    ASSERT_TRUE(printer::printPdf(port, "Low", fixture("three-pages.pdf"), 0, false).has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "job-0001" / "job.json"));
    for (const char* page : {"page-1.png", "page-2.png", "page-3.png"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / "job-0001" / page)) << page;
    }
    std::filesystem::remove_all(dir);
}

// Five pages 1 to 5 points wide in a page tree of three levels (kids in
// brackets): [[1 2] 3 [[4] 5]]; `typed` false leaves page 3 without its /Type.
std::string nestedPageTree(bool typed) {
    support::PdfFile pdf;
    const int root = pdf.reserve();
    const int first = pdf.reserve();
    const int last = pdf.reserve();
    const int inner = pdf.reserve();
    const auto page = [&](int parent, int width, std::string_view type = "/Type /Page ") {
        return pdf.add(fmt::format("<< {}/Parent {} 0 R /MediaBox [0 0 {} 10] >>", type, parent, width));
    };
    const auto node = [&](int number, int parent, const std::vector<int>& kids, int count) {
        std::string refs;
        for (const int kid : kids) {
            refs += fmt::format("{} 0 R ", kid);
        }
        pdf.set(number, fmt::format("<< /Type /Pages {} /Kids [{}] /Count {} >>",
                                    parent > 0 ? fmt::format("/Parent {} 0 R", parent) : "", refs, count));
    };
    const int one = page(first, 1);
    const int two = page(first, 2);
    const int three = page(root, 3, typed ? "/Type /Page " : "");
    const int four = page(inner, 4);
    const int five = page(last, 5);
    node(inner, last, {four}, 1);
    node(last, root, {inner, five}, 2);
    node(first, root, {one, two}, 2);
    node(root, 0, {first, three, last}, 5);
    return pdf.text(pdf.add(fmt::format("<< /Type /Catalog /Pages {} 0 R >>", root)));
}

TEST(Document, PagesAreFoundThroughOneMapOfThePageTree) {
    struct Case {
        const char* label;
        std::string document;
        std::vector<int> widths;  // of the pages in order, at 72 dpi
        bool mapped;              // else each page is found by a walk from the root
    };
    const Case cases[] = {
        {"3,000 pages under one node", support::pdfWithPages(3000, 7, 7), std::vector<int>(3000, 7), true},
        {"pages in nested nodes", nestedPageTree(true), {1, 2, 3, 4, 5}, true},
        {"a page without its type", nestedPageTree(false), {1, 2, 3, 4, 5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto document = bytes(c.document);
        auto doc = printer::Document::open(document);
        ASSERT_TRUE(doc.has_value()) << doc.error().text();
        ASSERT_EQ(doc->pageCount().value_or(0), static_cast<int>(c.widths.size()));
        std::vector<int> widths;
        for (std::size_t i = 0; i < c.widths.size(); ++i) {
            auto size = doc->rasterSize(static_cast<int>(i), 72);
            ASSERT_TRUE(size.has_value()) << size.error().text();
            widths.push_back(size->width);
        }
        EXPECT_EQ(widths, c.widths);
        EXPECT_EQ(doc->treeWalks(), c.mapped ? 0 : static_cast<long>(c.widths.size()));
    }
}

TEST(ContentType, SniffsPdfAndEpub) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string_view type;
    };
    const std::string epub = std::string("PK\x03\x04", 4) + std::string(26, '\0') + "mimetypeapplication/epub+zip";
    const Case cases[] = {
        {"PDF", "%PDF-1.7\n", "application/pdf"},
        {"just the marker", "%PDF", "application/pdf"},
        {"too short", "%PD", ""},
        {"EPUB, 58 bytes", epub, "application/epub+zip"},
        {"EPUB cut to 57 bytes", epub.substr(0, 57), ""},
        {"another ZIP", std::string("PK\x03\x04", 4) + std::string(26, '\0') + "mimetypeapplication/zip+epub", ""},
        {"text", "hello", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(printer::contentType(bytes(c.bytes)), c.type);
    }
}

}  // namespace
