// A cash operation read from a request body as the handler reads it: the
// first JSON value, bound to the record, then validated. A valid operation
// with a type and a well-formed currency is written as its record file holds
// it and read back to the same operation (ill-formed UTF-8 is written as
// U+FFFD, so such a currency comes back changed by design).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/cashop.h"
#include "fuzz/check.h"
#include "json/json.h"
#include "json/utf8.h"

namespace {

bool wellFormed(std::string_view text) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = json::decodeUtf8(text, i, cp);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto value = json::parse(body, json::Mode::firstValue);
    if (!value) return 0;
    core::CashOp op;
    if (!core::readCashOp(*value, op)) return 0;
    try {
        if (!op.validate()) return 0;
    } catch (const decimal::Fault&) {
        return 0;  // an amount of 19 or more places: the documented answer
    }
    (void)op.fileName();
    // A record without a type is written with an empty one, which no reading takes.
    if (op.type.text().empty() || !wellFormed(op.currency)) return 0;

    const auto record = json::parse(core::toJson(op));
    FUZZ_CHECK(record.has_value());
    core::CashOp reread;
    FUZZ_CHECK(core::readCashOp(*record, reread).has_value());
    FUZZ_CHECK(reread == op);
    return 0;
}
