#include "raso/util.h"

#include <charconv>
#include <string>

namespace raso {

double decimalToAbsFloat(decimal::Number amount) {
    if (amount.cmp(decimal::Number{}) < 0) amount = amount.mul(decimal::Number{-1, 0});
    const std::string text = amount.round(-2, decimal::RoundHalfEven).text();
    // A plain "digits.digits" text always parses; from_chars keeps the C locale out of it.
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace raso
