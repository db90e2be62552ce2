/*
 * Converts text between UTF-8 and UTF-16 by decoding one code point at a time and re-encoding it
 * through the two append helpers, which expect a valid scalar value. toUtf8 joins a high surrogate
 * with a following low one and turns any other surrogate unit into U+FFFD. toUtf16 turns each of
 * these into one U+FFFD: a bad lead byte, a truncated or broken sequence, an overlong form, a
 * value above U+10FFFF or an encoded surrogate.
 */
#pragma once

// UTF-8 <-> UTF-16 for texts that cross the ports as the wide-character
// Windows calls take them. Ill-formed input (a stray byte, an unpaired
// surrogate) becomes U+FFFD: names pass through here for display and lookup,
// and one unreadable character must not lose the rest. Header-only, so that
// both the Linux and the MinGW builds take it without a library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

namespace utf16_detail {

// Picks one to four bytes by range, e.g. U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9; c
// must not exceed 0x10FFFF.
inline void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Above the BMP, the value less 0x10000 is split into ten-bit halves, e.g. U+1F600: 0xF600 gives
// 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
inline void appendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

inline constexpr char32_t kReplacement = 0xFFFD;

}  // namespace utf16_detail

[[nodiscard]] inline std::string toUtf8(std::u16string_view text) {
    using namespace utf16_detail;
    std::string out;
    // Only a lower bound, since each unit yields at least one byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

[[nodiscard]] inline std::u16string toUtf16(std::string_view text) {
    using namespace utf16_detail;
    std::u16string out;
    // An upper bound, since each byte yields at most one unit.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t c = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
            least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            least = 0x10000;
        }
        // Counts the bytes looked at so far, the lead included; after a complete sequence it
        // equals length.
        std::size_t used = 1;
        bool ok = length != 0;
        for (; ok && used < length; ++used) {
            if (i + used >= text.size() || (static_cast<unsigned char>(text[i + used]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(text[i + used]) & 0x3F);
        }
        // least rejects overlong forms, e.g. E0 80 80 decodes to 0, which is below 0x800; F4 90 80
        // 80 exceeds 0x10FFFF and ED A0 80 is U+D800.
        if (ok && (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) {
            ok = false;
        }
        appendUtf16(out, ok ? c : kReplacement);
        // A broken sequence consumes only the bytes read before the break, e.g. E2 82 41 becomes
        // one U+FFFD for E2 82 and then 'A'; a bad lead byte consumes itself alone.
        i += ok ? length : std::max<std::size_t>(used, 1);
    }
    return out;
}

}  // namespace platform
