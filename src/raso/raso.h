#pragma once

// The fiscal receipt printer driver: one call of print is one complete print
// cycle through the printer's automation driver "POS.SA97".

#include <cstdint>
#include <string_view>

#include "core/cashop.h"
#include "errors/error.h"
#include "platform/automation.h"

namespace raso {

inline constexpr std::string_view kProgId = "POS.SA97";

// The eight fixed errors, made once; compare with errors::Error::is.
[[nodiscard]] const errors::Error& insufficientPaper();          // condition 2021
[[nodiscard]] const errors::Error& insufficientExternalPaper();  // condition 2022
[[nodiscard]] const errors::Error& lidOpen();                    // condition 2023
[[nodiscard]] const errors::Error& cutterNotFunctioning();       // condition 2024
[[nodiscard]] const errors::Error& notFunctioning();             // condition 2025
[[nodiscard]] const errors::Error& receiptNotFinished();         // open-receipt state not 0
[[nodiscard]] const errors::Error& cannotInitialize();           // Init did not answer the integer 0
[[nodiscard]] const errors::Error& unreadableCode();             // a status or result answer is not VT_I4

// Prints the cash operation as a fiscal receipt on the printer at port and
// speed. The driver's own texts, "error code: %d" and the fixed errors come
// back unchanged, with no context in front.
[[nodiscard]] errors::Status print(platform::Automation& automation, const core::CashOp& op, std::string_view port,
                                   std::int64_t speed);

}  // namespace raso
