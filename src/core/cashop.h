#pragma once

// The cash-operation record: what the web application posts, what the fiscal
// printer prints and what goes to a record file when printing fails.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/timestamp.h"
#include "decimal/decimal.h"
#include "errors/error.h"
#include "json/json.h"

namespace core {

// The one error of a type letter outside the list; compare with Error::is.
[[nodiscard]] const errors::Error& invalidCashOpType();

// One lower-case letter, or empty for a record whose JSON had no type.
class CashOpType {
public:
    CashOpType() = default;

    static const CashOpType kStake;         // "n"
    static const CashOpType kCancellation;  // "r"
    static const CashOpType kWin;           // "w"

    // Accepts n, r and w in either case and stores them in lower case;
    // anything else fails with invalidCashOpType() and leaves the type as it was.
    [[nodiscard]] errors::Status unmarshalText(std::string_view text);

    [[nodiscard]] const std::string& text() const noexcept { return letter_; }

    friend bool operator==(const CashOpType&, const CashOpType&) = default;

private:
    explicit CashOpType(std::string letter) : letter_(std::move(letter)) {}
    std::string letter_;
};

inline const CashOpType CashOpType::kStake{"n"};
inline const CashOpType CashOpType::kCancellation{"r"};
inline const CashOpType CashOpType::kWin{"w"};

struct CashOp {
    CashOpType type;
    std::int64_t slipId = 0;
    std::string currency;
    decimal::Number amount;
    core::Timestamp timestamp;

    // The first failing check: slip, currency, amount, time stamp. Comparing an
    // amount of 19 or more decimal places with zero throws decimal::Fault.
    [[nodiscard]] errors::Status validate() const;
    // "cash-operation-<slip>-<type>-<yyyy-mm-dd>.json", the date in the stamp's own offset.
    [[nodiscard]] std::string fileName() const;

    friend bool operator==(const CashOp&, const CashOp&) = default;
};

// Reads a JSON object over op (a null value leaves op as it is). Type, amount
// and time stamp failures end the reading; a value of the wrong kind for the
// slip or the currency leaves that field and becomes the result once the
// other keys are read.
[[nodiscard]] errors::Status readCashOp(const json::Value& value, CashOp& op);

// The compact JSON object: type, slipId, currency, amount (bare, with its
// scale) and timestamp (in its own offset).
void writeJson(json::Writer& w, const CashOp& op);
[[nodiscard]] std::string toJson(const CashOp& op);

}  // namespace core
