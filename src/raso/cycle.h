#pragma once

// The print cycle and its checks, one function per step the driver's users
// know by name. print (raso.h) is the way in; these are here for tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/cashop.h"
#include "errors/error.h"
#include "platform/automation.h"

namespace raso {

// The driver object of the running print cycle.
struct Driver {
    platform::Automation& automation;
    platform::Dispatch& dispatch;

    // A method call by name, looked up anew every time.
    [[nodiscard]] errors::Result<platform::Variant> call(std::string_view method,
                                                         std::initializer_list<platform::Variant> args = {}) const;
};

// The three argument kinds the driver takes.
[[nodiscard]] platform::Variant text(std::string_view utf8);
// The low 32 bits, as VT_I4.
[[nodiscard]] platform::Variant integer(std::int64_t value);
[[nodiscard]] platform::Variant real(double value);

// The print cycle itself; print (raso.h) runs it.
[[nodiscard]] errors::Status runCycle(platform::Automation& automation, const core::CashOp& op, std::string_view port,
                                   std::int64_t speed);

[[nodiscard]] errors::Status printerStatus(const Driver& driver);

struct ReceiptState {
    std::int32_t state = 0;
    errors::Status status;
};
[[nodiscard]] ReceiptState printerReceiptStatus(const Driver& driver);

[[nodiscard]] errors::Status clearLastReceipt(const Driver& driver, std::int32_t state);

[[nodiscard]] errors::Status printInformation(const Driver& driver, std::string_view title, const core::CashOp& op);

// The result-code rule for the answer of one driver call (or its failure).
[[nodiscard]] errors::Status detectError(const Driver& driver, const errors::Result<platform::Variant>& answer);

}  // namespace raso
