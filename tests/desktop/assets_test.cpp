// The built-in file set: the embedded tray icon and reading a file by name.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/assets.h"

namespace {

std::uint32_t little(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    }
    return value;
}

TEST(Assets, IconHoldsTenSquare32BitImagesFrom256Down) {
    const auto icon = desktop::readFile(desktop::assetsFS(), "icon.ico");
    ASSERT_TRUE(icon.has_value()) << icon.error().text();
    const std::string& bytes = *icon;
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(little(bytes, 0, 2), 0u);
    EXPECT_EQ(little(bytes, 2, 2), 1u) << "resource type icon";
    ASSERT_EQ(little(bytes, 4, 2), 10u);

    const std::vector<std::uint32_t> sizes = {256, 192, 128, 96, 64, 48, 40, 32, 24, 16};
    std::size_t next = 6 + 16 * sizes.size();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const std::size_t entry = 6 + 16 * i;
        const std::uint32_t side = sizes[i] == 256 ? 0 : sizes[i];
        EXPECT_EQ(little(bytes, entry, 1), side);
        EXPECT_EQ(little(bytes, entry + 1, 1), side);
        EXPECT_EQ(little(bytes, entry + 4, 2), 1u) << "planes";
        EXPECT_EQ(little(bytes, entry + 6, 2), 32u) << "bits per pixel";
        const std::uint32_t length = little(bytes, entry + 8, 4);
        const std::uint32_t offset = little(bytes, entry + 12, 4);
        ASSERT_EQ(offset, next) << "images follow one another";
        ASSERT_LE(std::size_t{offset} + length, bytes.size());
        next = offset + length;
        if (sizes[i] == 256) {
            EXPECT_EQ(bytes.substr(offset, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        } else {
            const std::uint32_t stride = (sizes[i] + 31) / 32 * 4;
            EXPECT_EQ(little(bytes, offset, 4), 40u) << "BITMAPINFOHEADER";
            EXPECT_EQ(little(bytes, offset + 4, 4), sizes[i]);
            EXPECT_EQ(little(bytes, offset + 8, 4), 2 * sizes[i]) << "image and mask";
            EXPECT_EQ(little(bytes, offset + 14, 2), 32u);
            EXPECT_EQ(length, 40 + sizes[i] * sizes[i] * 4 + sizes[i] * stride);
        }
    }
    EXPECT_EQ(next, bytes.size());
}

TEST(Assets, ReadFileGivesTheWholeFileOrTheNotFoundError) {
    const desktop::FileSet files{{"icon.ico", std::string_view("\0\1\2", 3)}, {"empty", ""}};
    struct Case {
        const char* name;
        std::string file;
        bool found;
        std::string result;  // the bytes, or the error text
    };
    const Case cases[] = {
        {"bytes with zeros", "icon.ico", true, std::string("\0\1\2", 3)},
        {"empty file", "empty", true, ""},
        {"missing", "favicon.ico", false, "open favicon.ico: file does not exist"},
        {"other case", "ICON.ICO", false, "open ICON.ICO: file does not exist"},
        {"empty name", "", false, "open : file does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = desktop::readFile(files, c.file);
        ASSERT_EQ(read.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(*read, c.result);
        } else {
            EXPECT_EQ(read.error().text(), c.result);
            EXPECT_TRUE(read.error().is(desktop::errNotExist()));
        }
    }
}

}  // namespace
