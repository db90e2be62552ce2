#pragma once

#include <vector>

#include "core/cashop.h"
#include "errors/error.h"
#include "logging/logger.h"

namespace app {

// The fields every log entry about a cash operation carries: "SlipID",
// "Type" and "Timestamp", after "error" when an error is given.
[[nodiscard]] std::vector<logging::Field> cashOpFields(const core::CashOp& op);
[[nodiscard]] std::vector<logging::Field> cashOpFields(const core::CashOp& op, const errors::Error& error);

}  // namespace app
