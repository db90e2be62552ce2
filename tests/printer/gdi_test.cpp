#include "printer/gdi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/printing_standin.h"
#include "printer/dib_pages.h"

namespace {

using platform::standin::PrintingStandin;
using ::testing::ElementsAre;

// Pages whose pixel (x, y) on page i is blue x, green y, red x + y + i; they
// can be told to fail, and to record what the port was asked while each page
// was held.
class Gradients final : public printer_testing::DibPages {
public:
    explicit Gradients(std::vector<printer::PageSize> sizes)
        : DibPages(std::move(sizes), [](std::size_t page, std::int32_t x, std::int32_t y) {
              return std::array{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                static_cast<std::uint8_t>(x + y + static_cast<std::int32_t>(page))};
          }) {}

    errors::Status write(std::size_t index, std::span<std::uint8_t> out) const override {
        if (failure_) {
            return errors::fail(*failure_);
        }
        return DibPages::write(index, out);
    }
    std::unique_ptr<Hold> hold(std::size_t) const override {
        // What the port had been asked when the hold began and when it ended.
        struct Recorder final : Hold {
            Recorder(const PrintingStandin& port, std::vector<std::vector<std::string>>& log)
                : port(port), log(log) {
                log.push_back(port.calls());
            }
            ~Recorder() override { log.push_back(port.calls()); }
            const PrintingStandin& port;
            std::vector<std::vector<std::string>>& log;
        };
        return port_ == nullptr ? nullptr : std::make_unique<Recorder>(*port_, holds_);
    }

    void failWith(std::string text) { failure_ = std::move(text); }
    void recordHolds(const PrintingStandin& port) { port_ = &port; }
    const std::vector<std::vector<std::string>>& holds() const { return holds_; }

private:
    std::optional<std::string> failure_;
    const PrintingStandin* port_ = nullptr;
    mutable std::vector<std::vector<std::string>> holds_;
};

TEST(MmToDeviceUnits, MultipliesFirstAndTruncatesTowardZero) {
    struct Case {
        double mm;
        std::int32_t dpi;
        std::int32_t units;
    };
    const Case cases[] = {
        {2, 600, 47},   // 47.24
        {-2, 600, -47},
        {0, 600, 0},
        {25.4, 600, 600},
        {0.1, 300, 1},  // 1.1811
        {-0.01, 600, 0},
        {1e300, 600, std::numeric_limits<std::int32_t>::max()},
        {-1e300, 600, std::numeric_limits<std::int32_t>::min()},
        {std::nan(""), 600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mm);
        EXPECT_EQ(printer::mmToDeviceUnits(c.mm, c.dpi), c.units);
    }
}

TEST(GetLeftOffset, OffsetOrCentredOnThePrintableWidth) {
    struct Case {
        double offset;
        bool center;
        std::int32_t width;
        std::int32_t left;
    };
    // HORZRES 4760 at 600 dpi, the built-in printer.
    const Case cases[] = {
        {2, false, 4961, 47},
        {-2, false, 4961, -47},
        {2, true, 4961, -53},  // 2380 - 2480 + 47
        {-2, true, 4961, -147},
        {0, true, 4760, 0},
        {0, true, 101, 2330},  // 2380 - 50
        {0, false, 4961, 0},
    };
    PrintingStandin port(PrintingStandin::builtIn());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << (c.center ? " centred " : " ") << c.width);
        auto context = printer::createDeviceContext(port, "Printer", c.offset, c.center);
        ASSERT_TRUE(context.has_value()) << context.error().text();
        EXPECT_EQ(context->getLeftOffset(c.width), c.left);
    }
    EXPECT_EQ(port.openHandles(), 0u);
}

TEST(CreateDeviceContext, FailsWithoutAContext) {
    PrintingStandin port(PrintingStandin::builtIn());
    auto context = printer::createDeviceContext(port, "Elsewhere", 0, false);
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().text(), "Cannot open device information context");
}

TEST(Dib, RowsArePaddedToFourBytes) {
    struct Case {
        std::int32_t width;
        std::size_t stride;
    };
    const Case cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {4959, 14880}, {0, 0}, {-3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(printer::dibStride(c.width), c.stride);
    }
    EXPECT_EQ(printer::dibBytes({4959, 7017}), 104'412'960u);
    EXPECT_EQ(printer::dibBytes({3, -1}), 0u);
}

TEST(BitmapHeader, DescribesABottomUp24BitDib) {
    struct Case {
        printer::PageSize size;
        std::uint32_t imageSize;
    };
    // Rows padded to four bytes: two pixels take 8 bytes a row.
    const Case cases[] = {{{2, 3}, 24}, {{1, 1}, 4}, {{4959, 7017}, 104'412'960}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width << "x" << c.size.height);
        auto header = printer::bitmapHeader(c.size);
        ASSERT_TRUE(header.has_value()) << header.error().text();
        EXPECT_EQ(header->biSize, 40u);
        EXPECT_EQ(header->biWidth, c.size.width);
        EXPECT_EQ(header->biHeight, c.size.height);  // positive: bottom-up
        EXPECT_EQ(header->biPlanes, 1);
        EXPECT_EQ(header->biBitCount, 24);
        EXPECT_EQ(header->biCompression, platform::kBiRgb);
        EXPECT_EQ(header->biSizeImage, c.imageSize);
        EXPECT_EQ(header->biXPelsPerMeter, 0);
        EXPECT_EQ(header->biYPelsPerMeter, 0);
        EXPECT_EQ(header->biClrUsed, 0u);
        EXPECT_EQ(header->biClrImportant, 0u);
    }
}

TEST(BitmapHeader, Failures) {
    struct Case {
        printer::PageSize size;
        std::string error;
    };
    const Case cases[] = {
        {{0, 0}, "invalid image size 0x0"},
        {{-1, 5}, "invalid image size -1x5"},
        {{3, 0}, "invalid image size 3x0"},
        // 6 442 450 944 bytes: beyond what the 32-bit image size holds.
        {{std::numeric_limits<std::int32_t>::max(), 1}, "image of 2147483647x1 pixels too large for BMP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto header = printer::bitmapHeader(c.size);
        ASSERT_FALSE(header.has_value());
        EXPECT_EQ(header.error().text(), c.error);
    }
}

TEST(ImageToBitmap, FillsADibSectionWithThePagePixels) {
    PrintingStandin port(PrintingStandin::builtIn());
    const Gradients pages({{3, 2}});
    {
        auto bitmap = printer::imageToBitmap(port, pages, 0);
        ASSERT_TRUE(bitmap.has_value()) << bitmap.error().text();
        EXPECT_EQ(port.openHandles(), 1u);
    }
    EXPECT_EQ(port.openHandles(), 0u);
    EXPECT_THAT(port.calls(), ElementsAre("CreateDIBSection(null, 3x2x24, 0) = bmp1", "DeleteObject(bmp1) = 1"));
}

TEST(ImageToBitmap, FailureTexts) {
    PrintingStandin port(PrintingStandin::builtIn());
    port.inject({.call = "CreateDIBSection", .occurrence = 1, .lastError = platform::kErrorInvalidParameter});
    auto bitmap = printer::imageToBitmap(port, Gradients({{3, 2}}), 0);
    ASSERT_FALSE(bitmap.has_value());
    EXPECT_EQ(bitmap.error().text(), "creating HBITMAP with CreateDIBSection() failed");

    auto encoding = printer::imageToBitmap(port, Gradients({{0, 0}}), 0);
    ASSERT_FALSE(encoding.has_value());
    EXPECT_EQ(encoding.error().text(), "failed to encode image to BMP: invalid image size 0x0");
    ASSERT_TRUE(encoding.error().cause().has_value());
    EXPECT_EQ(encoding.error().cause()->text(), "invalid image size 0x0");

    // Pixels that cannot be had: the bitmap made for them is deleted.
    Gradients unreadable({{3, 2}});
    unreadable.failWith("stored page #0 is damaged");
    auto pixels = printer::imageToBitmap(port, unreadable, 0);
    ASSERT_FALSE(pixels.has_value());
    EXPECT_EQ(pixels.error().text(), "failed to encode image to BMP: stored page #0 is damaged");
    EXPECT_EQ(port.openHandles(), 0u);
}

TEST(GdiPrintImage, HoldsEachPageWhileItsBitmapExists) {
    PrintingStandin port(PrintingStandin::builtIn());
    auto context = printer::createDeviceContext(port, "Printer", 0, false);
    ASSERT_TRUE(context.has_value()) << context.error().text();
    Gradients pages({{3, 2}, {2, 2}});
    pages.recordHolds(port);
    ASSERT_TRUE(printer::gdiPrintImage(*context, "job", pages).has_value());
    const auto& holds = pages.holds();
    ASSERT_EQ(holds.size(), 4u);
    for (std::size_t page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        const auto bitmap = fmt::format("bmp{}", page + 1);
        // Taken after the page started and before its bitmap was made; given
        // back once the bitmap was deleted.
        EXPECT_TRUE(holds[page * 2].back().starts_with("StartPage"));
        EXPECT_EQ(holds[page * 2 + 1].back(), fmt::format("DeleteObject({}) = 1", bitmap));
    }
}

}  // namespace
