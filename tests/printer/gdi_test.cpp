#include "printer/gdi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/linux/printing_standin.h"

namespace {

using platform::standin::PrintingStandin;
using ::testing::ElementsAre;

// A raster of the given size whose pixel (x, y) is red x, green y, blue x + y.
printer::Raster gradient(std::int32_t width, std::int32_t height) {
    printer::Raster raster{width, height, nullptr};
    raster.pixels = std::make_unique<std::uint8_t[]>(raster.size());
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            std::uint8_t* p = raster.pixels.get() + (y * width + x) * 4;
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y);
            p[3] = 255;
        }
    }
    return raster;
}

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

// The whole BMP file: header, then pixels.
errors::Result<std::vector<std::uint8_t>> encodeBmp(const printer::Raster& raster) {
    auto header = printer::encodeBmpHeader(raster);
    if (!header) {
        return std::unexpected(header.error());
    }
    std::vector<std::uint8_t> file(header->begin(), header->end());
    file.resize(file.size() + printer::bmpPixelBytes(raster), 0xEE);
    printer::encodeBmpPixels(raster, std::span(file).subspan(printer::kBmpHeaderSize));
    return file;
}

TEST(Bmp, EncodesABottomUp24BitFileWithPaddedRows) {
    // Two pixels a row: 6 bytes, padded to 8.
    const printer::Raster raster = gradient(2, 3);
    auto file = encodeBmp(raster);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    const std::vector<std::uint8_t> expected = {
        'B', 'M', 78, 0, 0, 0,  // FileSize 54 + 8 × 3
        0, 0, 0, 0,             // Reserved
        54, 0, 0, 0,            // PixOffset
        40, 0, 0, 0,            // biSize
        2, 0, 0, 0,             // biWidth
        3, 0, 0, 0,             // biHeight, positive: bottom-up
        1, 0,                   // biPlanes
        24, 0,                  // biBitCount
        0, 0, 0, 0,             // BI_RGB
        24, 0, 0, 0,            // biSizeImage
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        // Bottom row (y 2) first, blue-green-red, two bytes of padding.
        2, 2, 0, 3, 2, 1, 0, 0,
        1, 1, 0, 2, 1, 1, 0, 0,
        0, 0, 0, 1, 0, 1, 0, 0,
    };
    EXPECT_EQ(*file, expected);

    auto header = printer::parseBmpHeader(*file);
    ASSERT_TRUE(header.has_value()) << header.error().text();
    EXPECT_EQ(header->FileSize, 78u);
    EXPECT_EQ(header->PixOffset, 54u);
    EXPECT_EQ(header->Info.biSize, 40u);
    EXPECT_EQ(header->Info.biWidth, 2);
    EXPECT_EQ(header->Info.biHeight, 3);
    EXPECT_EQ(header->Info.biPlanes, 1);
    EXPECT_EQ(header->Info.biBitCount, 24);
    EXPECT_EQ(header->Info.biCompression, 0u);
    EXPECT_EQ(header->Info.biSizeImage, 24u);
}

TEST(Bmp, RowsOfAWidthThatNeedsNoPadding) {
    auto file = encodeBmp(gradient(4, 1));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->size(), 54u + 12u);
}

TEST(Bmp, Failures) {
    struct Case {
        const char* label;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    std::vector<std::uint8_t> wrongSignature = encodeBmp(gradient(1, 1)).value();
    wrongSignature[0] = 'P';
    std::vector<std::uint8_t> offsetPastEnd = encodeBmp(gradient(1, 1)).value();
    offsetPastEnd[10] = 200;
    const Case cases[] = {
        {"empty", {}, "EOF"},
        {"cut short", {'B', 'M', 1, 2, 3}, "unexpected EOF"},
        {"not BMP", wrongSignature, "not a BMP file"},
        {"offset past the end", offsetPastEnd, "pixel offset 200 outside the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto header = printer::parseBmpHeader(c.bytes);
        ASSERT_FALSE(header.has_value());
        EXPECT_EQ(header.error().text(), c.error);
    }
    auto empty = printer::encodeBmpHeader(printer::Raster{});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "invalid image size 0x0");
}

TEST(ImageToHIMAGE, FillsADibSectionWithTheBmpPixels) {
    PrintingStandin port(PrintingStandin::builtIn());
    const printer::Raster raster = gradient(3, 2);
    {
        auto bitmap = printer::imageToHIMAGE(port, raster);
        ASSERT_TRUE(bitmap.has_value()) << bitmap.error().text();
        EXPECT_EQ(port.openHandles(), 1u);
    }
    EXPECT_EQ(port.openHandles(), 0u);
    EXPECT_THAT(port.calls(), ElementsAre("CreateDIBSection(null, 3x2x24, 0) = bmp1", "DeleteObject(bmp1) = 1"));
}

TEST(ImageToHIMAGE, FailureTexts) {
    PrintingStandin port(PrintingStandin::builtIn());
    port.inject({.call = "CreateDIBSection", .lastError = platform::kErrorInvalidParameter});
    auto bitmap = printer::imageToHIMAGE(port, gradient(3, 2));
    ASSERT_FALSE(bitmap.has_value());
    EXPECT_EQ(bitmap.error().text(), "creating HBITMAP with CreateDIBSection() failed");

    auto encoding = printer::imageToHIMAGE(port, printer::Raster{});
    ASSERT_FALSE(encoding.has_value());
    EXPECT_EQ(encoding.error().text(), "failed to encode image to BMP: invalid image size 0x0");
    ASSERT_TRUE(encoding.error().cause().has_value());
    EXPECT_EQ(encoding.error().cause()->text(), "invalid image size 0x0");
}

}  // namespace
