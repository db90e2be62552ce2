// The printing port on Windows under the harness's CUPS queue: the portable
// printer code lists the printers, reads the default printer and the device
// capabilities, and runs whole print jobs whose PDFs come out of cups-pdf.
// MuPDF is not built for MinGW here, so the jobs start from pages the test
// draws: everything from the device context to the last release is the code
// the service runs.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32/printing_win32.h"
#include "printer/dib_pages.h"
#include "printer/gdi.h"
#include "printer/status.h"
#include "win32/harness.h"

namespace {

class Printing : public win32_testing::QueueTest {
protected:
    platform::win32::PrintingWin32 port_;
};

// Pages of the given sizes, white with a black square in the top-left quarter.
printer_testing::DibPages squares(const std::vector<printer::PageSize>& sizes) {
    return {sizes, [sizes](std::size_t page, std::int32_t x, std::int32_t y) {
                const auto [width, height] = sizes[page];
                const std::uint8_t value = (x < width / 2 && y < height / 2) ? 0 : 255;
                return std::array{value, value, value};
            }};
}

TEST_F(Printing, ListsTheQueueAsAnAvailablePrinter) {
    auto infos = printer::getAllPrinterInfo(port_);
    ASSERT_TRUE(infos.has_value()) << infos.error().text();
    const auto found = std::ranges::find(*infos, printer_, &printer::PrinterInfo::name);
    ASSERT_NE(found, infos->end());
    EXPECT_TRUE(found->getAvailability()) << "status " << found->status << ", attributes " << found->attributes;
}

TEST_F(Printing, DefaultPrinterIsTheQueue) {
    auto name = printer::defaultPrinterName(port_);
    ASSERT_TRUE(name.has_value()) << name.error().text();
    EXPECT_EQ(*name, printer_);
}

TEST_F(Printing, StatusReadsTheDeviceCapabilities) {
    auto status = printer::getStatus(port_, printer_);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(status->printer, printer_);
    EXPECT_TRUE(status->available);

    auto context = printer::createInformationContext(port_, printer_);
    ASSERT_TRUE(context.has_value()) << context.error().text();
    const platform::DcHandle dc = context->dc.get();
    const int dpiX = port_.getDeviceCaps(dc, platform::caps::kLogPixelsX);
    ASSERT_GT(dpiX, 0);
    EXPECT_EQ(status->dpi.x, dpiX);
    EXPECT_EQ(status->dpi.y, port_.getDeviceCaps(dc, platform::caps::kLogPixelsY));
    EXPECT_EQ(status->pageArea.width,
              printer::deviceUnitsToMm(port_.getDeviceCaps(dc, platform::caps::kPhysicalWidth), dpiX));
    EXPECT_EQ(status->printableArea.height,
              printer::deviceUnitsToMm(port_.getDeviceCaps(dc, platform::caps::kVertRes), dpiX));
    EXPECT_GT(status->pageArea.width, 0);
    EXPECT_LE(status->printableArea.width, status->pageArea.width);
    EXPECT_LE(status->printableArea.height, status->pageArea.height);
}

TEST_F(Printing, UnknownPrinterHasNoContext) {
    auto status = printer::getStatus(port_, "no such printer here");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text(), printer::kCannotOpenContext);
}

TEST_F(Printing, WholeJobComesOutOfTheQueue) {
    auto context = printer::createDeviceContext(port_, printer_, 2, true);
    ASSERT_TRUE(context.has_value()) << context.error().text();
    const std::int32_t dpi = context->info.dpiX;
    ASSERT_GT(dpi, 0);
    const auto pages = squares({{dpi * 4, dpi * 3}, {dpi * 2, dpi * 2}});
    const std::string docName = win32_testing::uniqueDocName("printing");
    auto printed = printer::gdiPrintImage(*context, docName, pages);
    ASSERT_TRUE(printed.has_value()) << printed.error().text();

    const auto pdf = win32_testing::waitForPdf(pdfOut_, docName);
    ASSERT_TRUE(pdf.has_value()) << "no PDF named after " << docName << " in " << pdfOut_;
    EXPECT_EQ(win32_testing::pdfPageCount(win32_testing::readFile(*pdf)), 2);
}

}  // namespace
