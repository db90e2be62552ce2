#pragma once

// The Windows command line for a program and its arguments, quoted so that
// the C runtime's parser (CommandLineToArgvW and the MSVCRT startup code)
// hands each argument back unchanged. Header-only, so that both the Linux and
// the MinGW builds take it without a library.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One argument: as it is when it holds no blank, tab, line feed, vertical tab
// or quote and is not empty; otherwise in quotes, with each quote escaped by a
// backslash and the backslashes that precede a quote (or the closing quote)
// doubled.
[[nodiscard]] inline std::u16string quoteArgument(std::u16string_view argument) {
    if (!argument.empty() && argument.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
        return std::u16string(argument);
    }
    std::u16string quoted = u"\"";
    std::size_t backslashes = 0;
    for (const char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, u'\\');
    quoted += u'"';
    return quoted;
}

// The program's path (which holds no quote on Windows) followed by the arguments, one blank apart.
[[nodiscard]] inline std::u16string commandLine(std::u16string_view program,
                                                const std::vector<std::u16string>& arguments) {
    std::u16string line = quoteArgument(program);
    for (const auto& argument : arguments) {
        line += u' ';
        line += quoteArgument(argument);
    }
    return line;
}

}  // namespace platform
