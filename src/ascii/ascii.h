#pragma once

// Letter case in the ASCII range only, as the names the system compares are
// matched: HTTP paths, JSON keys, environment variables, printer names and
// automation member names. Every other unit, a byte of a UTF-8 sequence
// included, matches only itself.

#include <algorithm>
#include <string_view>

namespace ascii {

// 'A' to 'Z' as 'a' to 'z'; any other unit unchanged.
template <class Char>
[[nodiscard]] constexpr Char lower(Char c) {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

// Equal lengths, and equal units once ASCII letters are lowered.
template <class Char>
[[nodiscard]] constexpr bool equalIgnoringCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    return std::ranges::equal(a, b, {}, lower<Char>, lower<Char>);
}

[[nodiscard]] constexpr bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return equalIgnoringCase<char>(a, b);
}

[[nodiscard]] constexpr bool equalIgnoringCase(std::u16string_view a, std::u16string_view b) {
    return equalIgnoringCase<char16_t>(a, b);
}

}  // namespace ascii
