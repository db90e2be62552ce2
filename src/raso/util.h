#pragma once

#include "decimal/decimal.h"

namespace raso {

// The amount as the receipt shows it: its absolute value rounded half to even
// at two decimal places, read back from that text as a double (12.50 -> 12.5).
[[nodiscard]] double decimalToAbsFloat(decimal::Number amount);

}  // namespace raso
