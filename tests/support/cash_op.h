#pragma once

// A cash operation for the fiscal printer's tests, with what a test does not
// name filled in. An empty type leaves the type empty, as a record whose JSON
// had none.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/cashop.h"

namespace support {

inline core::CashOp cashOp(std::string_view type = "n", std::int64_t slip = 17, std::string_view amount = "12.50",
                           std::string currency = "EUR") {
    core::CashOp op;
    if (!type.empty()) {
        EXPECT_TRUE(op.type.unmarshalText(type));
    }
    op.slipId = slip;
    op.currency = std::move(currency);
    EXPECT_TRUE(op.amount.unmarshalText(amount));
    op.timestamp = core::Timestamp::parse("2024-03-01T10:00:00+02:00").value();
    return op;
}

}  // namespace support
