#include "uid/uid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <chrono>
#include <climits>

namespace uid {

errors::Status cryptoRandom(std::span<std::uint8_t> out) {
    if (out.size() > std::size_t(INT_MAX)) return errors::fail("reading random bytes: buffer too large");
    if (RAND_bytes(out.data(), int(out.size())) == 1) return {};
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return errors::fail(std::string("reading random bytes: ") + text);
}

UUID newTimeRand() { return newTimeRand(*platform::systemClock(), cryptoRandom); }

UUID newTimeRand(const platform::Clock& clock, const RandomSource& random) {
    UUID id;
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wallNow().time_since_epoch()).count();
    const auto t = std::uint64_t(nanoseconds);
    for (int i = 0; i < 8; ++i) id.bytes[std::size_t(i)] = std::uint8_t(t >> (56 - 8 * i));
    if (auto st = random(std::span(id.bytes).subspan(8)); !st) throw Fault(st.error().text());
    // Variant bits 01: the reverse of RFC 4122's 10.
    id.bytes[8] = std::uint8_t((id.bytes[8] & 0x3F) | 0x40);
    return id;
}

std::string UUID::text() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace uid
