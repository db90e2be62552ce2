// The decimal reader on any text, as text and as a raw JSON value. A number
// that reads is written and read again to the same value and scale; the
// arithmetic on it either answers or raises decimal::Fault, never anything else.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decimal/decimal.h"
#include "fuzz/check.h"

namespace {

template <class Operation>
void arithmetic(Operation operation) {
    try {
        operation();
    } catch (const decimal::Fault&) {
        // Beyond what the type holds: the documented answer.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    decimal::Number fromJson;
    (void)fromJson.unmarshalJson(input);

    decimal::Number number{7, -2};
    const decimal::Number before = number;
    if (!number.unmarshalText(input)) {
        FUZZ_CHECK(number == before);  // a refused text leaves the number as it was
        return 0;
    }
    decimal::Number reread;
    FUZZ_CHECK(reread.unmarshalText(number.text()).has_value());
    FUZZ_CHECK(reread == number);
    FUZZ_CHECK(number.cmp(number) == 0);

    for (const std::int64_t target : {number.exp - 1, number.exp + 1, std::int64_t{-2}, std::int64_t{0}}) {
        for (int mode = decimal::RoundTowardZero; mode <= decimal::RoundHalfEven; ++mode) {
            arithmetic([&] {
                const decimal::Number rounded = number.round(target, mode);
                FUZZ_CHECK(rounded.exp == target);
            });
        }
    }
    arithmetic([&] { (void)number.mul(number); });
    arithmetic([&] { (void)number.cmp(decimal::Number{1, 0}); });
    return 0;
}
