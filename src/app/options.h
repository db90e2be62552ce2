#pragma once

// The command line: exactly seven options, read with the usual one-or-two
// hyphen syntax. Parsing is a pure function so that every error message, the
// usage text and the exit status can be checked without ending a process.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/config.h"

namespace app {

// The release list's address, on the host fixed at build time.
[[nodiscard]] std::string defaultAutoUpdateUrl();

// Every option at its default.
[[nodiscard]] Config defaultConfig();

struct Options {
    Config config;
    // Held by main alone and handed to the log-shipping hook; never logged.
    std::string logglyToken;
};

// Parsing ended the process: the text for the standard error stream and the
// exit status (0 after a request for help, 2 after a bad command line).
struct OptionsExit {
    int status = 0;
    std::string text;
};

// args[0] is the program path; the options follow it.
[[nodiscard]] std::expected<Options, OptionsExit> parseOptions(std::span<const std::string> args);

// The usage text, "Usage of <programPath>:" and one entry per option.
[[nodiscard]] std::string usage(std::string_view programPath);

// Integers as the command line writes them: optional sign, then decimal, or
// "0x", "0o", "0b" or a bare leading "0" for hexadecimal, octal and binary,
// with single underscores between digits.
enum class NumberError { parse, range };
[[nodiscard]] std::expected<std::int64_t, NumberError> parseInteger(std::string_view text);

// Durations: optional sign, then numbers (fractions allowed) each followed by a
// unit ns, us, µs, ms, s, m or h; a bare "0" is allowed. Any failure is a
// parse error, an overflow included.
[[nodiscard]] std::expected<std::chrono::nanoseconds, NumberError> parseDuration(std::string_view text);

// A duration as hours, minutes and seconds ("1h0m0s", "1.5s"); below one
// second in the largest fitting smaller unit ("1.2ms", "300µs", "7ns", "0s").
[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace app
