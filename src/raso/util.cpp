#include "raso/util.h"

#include <charconv>
#include <string>

namespace raso {

double decimalToAbsFloat(decimal::Number amount) {
    if (amount.Cmp(decimal::Number{}) < 0) amount = amount.Mul(decimal::Number{-1, 0});
    const std::string text = amount.Round(-2, decimal::RoundHalfEven).String();
    // A plain "digits.digits" text always parses; from_chars keeps the C locale out of it.
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace raso
