#pragma once

// Small text helpers the tests' readers of answers and logs share.

#include <cctype>
#include <string>
#include <string_view>

namespace support {

// ASCII lower case; other bytes as they are.
inline std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Without leading blanks and tabs, nor trailing blanks, tabs and a CR.
inline std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace support
