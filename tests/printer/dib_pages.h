#pragma once

// Pages for the tests of the GDI side: each pixel's colour a function of its
// page, column and row, written as the pixels of a bottom-up 24-bit DIB.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "printer/gdi.h"

namespace printer_testing {

class DibPages : public printer::PageImages {
public:
    // Blue, green, red of pixel (x, y) of page `page`, rows counted from the top.
    using Colour = std::function<std::array<std::uint8_t, 3>(std::size_t page, std::int32_t x, std::int32_t y)>;

    DibPages(std::vector<printer::PageSize> sizes, Colour colour) : sizes_(std::move(sizes)), colour_(std::move(colour)) {}

    std::size_t count() const override { return sizes_.size(); }
    printer::PageSize size(std::size_t index) const override { return sizes_[index]; }
    errors::Status write(std::size_t index, std::span<std::uint8_t> out) const override {
        const auto [width, height] = sizes_[index];
        const std::size_t stride = printer::dibStride(width);
        std::ranges::fill(out, std::uint8_t{0});
        for (std::int32_t row = 0; row < height; ++row) {
            std::uint8_t* line = out.data() + static_cast<std::size_t>(row) * stride;
            for (std::int32_t x = 0; x < width; ++x) {
                std::ranges::copy(colour_(index, x, height - 1 - row), line + static_cast<std::size_t>(x) * 3);
            }
        }
        return {};
    }

private:
    std::vector<printer::PageSize> sizes_;
    Colour colour_;
};

}  // namespace printer_testing
