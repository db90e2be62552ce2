#include "app/options.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "logging/logger.h"

#ifndef DOCKHAND_RELEASES_HOST
#error "DOCKHAND_RELEASES_HOST must be defined by the build"
#endif

namespace app {

std::string defaultAutoUpdateUrl() { return std::string("https://") + DOCKHAND_RELEASES_HOST + "/qm-print/releases.json"; }

Config defaultConfig() {
    Config config;
    config.portPlainText = 7777;
    config.portTls = 7778;
    config.enableAutoStart = true;
    config.autoUpdateEnabled = true;
    config.autoUpdateUrl = defaultAutoUpdateUrl();
    config.autoUpdateInterval = std::chrono::hours(1);
    return config;
}

namespace {

constexpr char lower(char c) { return static_cast<char>(c | 0x20); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// The magnitude after the sign; a range error saturates at the largest value.
std::expected<std::uint64_t, NumberError> parseMagnitude(std::string_view s) {
    if (s.empty()) return std::unexpected(NumberError::parse);
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    constexpr std::uint64_t maxValue = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t cutoff = maxValue / base + 1;
    std::uint64_t n = 0;
    bool underscores = false;
    for (const char c : s) {
        unsigned d = 0;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (isDigit(c)) {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a') + 10;
        } else {
            return std::unexpected(NumberError::parse);
        }
        if (d >= base) return std::unexpected(NumberError::parse);
        if (n >= cutoff) return std::unexpected(NumberError::range);
        n *= base;
        const std::uint64_t n1 = n + d;
        if (n1 < n) return std::unexpected(NumberError::range);
        n = n1;
    }
    if (underscores && !underscoresOk(whole)) return std::unexpected(NumberError::parse);
    return n;
}

}  // namespace

std::expected<std::int64_t, NumberError> parseInteger(std::string_view text) {
    if (text.empty()) return std::unexpected(NumberError::parse);
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = parseMagnitude(text);
    if (!magnitude && magnitude.error() == NumberError::parse) return std::unexpected(NumberError::parse);
    constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
    if (!magnitude) return std::unexpected(NumberError::range);
    if (!negative && *magnitude >= cutoff) return std::unexpected(NumberError::range);
    if (negative && *magnitude > cutoff) return std::unexpected(NumberError::range);
    if (negative) return static_cast<std::int64_t>(0 - *magnitude);
    return static_cast<std::int64_t>(*magnitude);
}

std::expected<std::chrono::nanoseconds, NumberError> parseDuration(std::string_view s) {
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    const auto fail = std::unexpected(NumberError::parse);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return std::chrono::nanoseconds(0);
    if (s.empty()) return fail;
    std::uint64_t total = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || isDigit(s[0]))) return fail;
        // Whole part.
        std::uint64_t whole = 0;
        std::size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            if (whole > limit / 10) return fail;
            whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (whole > limit) return fail;
        }
        const bool before = i > 0;
        s.remove_prefix(i);
        // Fraction: digits beyond what 63 bits hold only lose precision.
        std::uint64_t fraction = 0;
        double scale = 1;
        bool after = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            bool overflow = false;
            std::size_t j = 0;
            for (; j < s.size() && isDigit(s[j]); ++j) {
                if (overflow) continue;
                if (fraction > (limit - 1) / 10) {
                    overflow = true;
                    continue;
                }
                const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
                if (next > limit) {
                    overflow = true;
                    continue;
                }
                fraction = next;
                scale *= 10;
            }
            after = j > 0;
            s.remove_prefix(j);
        }
        if (!before && !after) return fail;
        std::size_t unitLength = 0;
        while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
        if (unitLength == 0) return fail;
        const std::string_view unitText = s.substr(0, unitLength);
        s.remove_prefix(unitLength);
        std::uint64_t unit = 0;
        if (unitText == "ns") unit = 1;
        else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") unit = 1'000;
        else if (unitText == "ms") unit = 1'000'000;
        else if (unitText == "s") unit = 1'000'000'000;
        else if (unitText == "m") unit = 60'000'000'000;
        else if (unitText == "h") unit = 3'600'000'000'000;
        else return fail;
        if (whole > limit / unit) return fail;
        whole *= unit;
        if (fraction > 0) {
            whole += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
            if (whole > limit) return fail;
        }
        total += whole;
        if (total > limit) return fail;
    }
    if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
    if (total > limit - 1) return fail;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Prepends the fraction v / 10^precision without trailing zeros (and without
// the point when it is zero); gives the whole part.
std::uint64_t prependFraction(std::string& out, std::uint64_t v, int precision) {
    std::string digits;
    bool print = false;
    for (int i = 0; i < precision; ++i) {
        const auto digit = static_cast<char>('0' + v % 10);
        print = print || digit != '0';
        if (print) digits.insert(digits.begin(), digit);
        v /= 10;
    }
    if (print) out.insert(0, "." + digits);
    return v;
}

void prependInteger(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string formatDuration(std::chrono::nanoseconds duration) {
    const std::int64_t count = duration.count();
    std::uint64_t u = static_cast<std::uint64_t>(count);
    const bool negative = count < 0;
    if (negative) u = 0 - u;
    std::string out;
    if (u < 1'000'000'000) {
        int precision = 0;
        if (u == 0) return "0s";
        if (u < 1'000) {
            out = "ns";
        } else if (u < 1'000'000) {
            precision = 3;
            out = "\u00b5s";
        } else {
            precision = 6;
            out = "ms";
        }
        u = prependFraction(out, u, precision);
        prependInteger(out, u);
    } else {
        out = "s";
        u = prependFraction(out, u, 9);
        prependInteger(out, u % 60);
        u /= 60;
        if (u > 0) {
            out.insert(0, "m");
            prependInteger(out, u % 60);
            u /= 60;
            if (u > 0) {
                out.insert(0, "h");
                prependInteger(out, u);
            }
        }
    }
    if (negative) out.insert(0, "-");
    return out;
}

namespace {

enum class Kind { integer, boolean, text, duration };

struct OptionDef {
    std::string_view name;
    Kind kind;
    std::string_view help;
    std::int64_t Config::*integer = nullptr;
    bool Config::*boolean = nullptr;
    std::string Config::*text = nullptr;
    std::chrono::nanoseconds Config::*duration = nullptr;
};

// In name order, the order of the usage text.
constexpr std::array<OptionDef, 7> kOptionDefs = {{
    {.name = "autostart",
     .kind = Kind::boolean,
     .help = "Option to control if application will autostart when OS starts",
     .boolean = &Config::enableAutoStart},
    {.name = "autoupdate",
     .kind = Kind::boolean,
     .help = "Option to control if autoupdate mechanism is enabled",
     .boolean = &Config::autoUpdateEnabled},
    {.name = "autoupdate-interval",
     .kind = Kind::duration,
     .help = "Interval for periodic new version checks, setting to 0 checks for new version only on application start",
     .duration = &Config::autoUpdateInterval},
    {.name = "autoupdate-url",
     .kind = Kind::text,
     .help = "URL to check for new software releases",
     .text = &Config::autoUpdateUrl},
    // The token lives outside Config: it is never part of the program record.
    {.name = "loggly-token", .kind = Kind::text, .help = "Enable logging to loggly using givel loggly account token"},
    {.name = "port",
     .kind = Kind::integer,
     .help = "Web service port for HTTP connections",
     .integer = &Config::portPlainText},
    {.name = "tls-port",
     .kind = Kind::integer,
     .help = "Web service port for HTTPS connections",
     .integer = &Config::portTls},
}};

std::string& textOf(const OptionDef& def, Options& options) {
    return def.text != nullptr ? options.config.*def.text : options.logglyToken;
}

std::string_view kindWord(Kind kind) {
    switch (kind) {
        case Kind::integer: return "int";
        case Kind::text: return "string";
        case Kind::duration: return "duration";
        case Kind::boolean: break;
    }
    return "";
}

// The default as the usage text shows it, or empty for the kind's zero value.
std::string shownDefault(const OptionDef& def, Options& defaults) {
    switch (def.kind) {
        case Kind::integer: {
            const std::int64_t v = defaults.config.*def.integer;
            return v == 0 ? "" : std::to_string(v);
        }
        case Kind::boolean: return defaults.config.*def.boolean ? "true" : "";
        case Kind::text: {
            const std::string& v = textOf(def, defaults);
            return v.empty() ? "" : logging::quote(v);
        }
        case Kind::duration: {
            const auto v = defaults.config.*def.duration;
            return v.count() == 0 ? "" : formatDuration(v);
        }
    }
    return "";
}

const OptionDef* findOption(std::string_view name) {
    for (const OptionDef& def : kOptionDefs) {
        if (def.name == name) return &def;
    }
    return nullptr;
}

std::expected<bool, NumberError> parseBool(std::string_view s) {
    for (const std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (s == t) return true;
    }
    for (const std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (s == f) return false;
    }
    return std::unexpected(NumberError::parse);
}

std::string_view errorWord(NumberError e) { return e == NumberError::range ? "value out of range" : "parse error"; }

// Sets a value option from its text.
std::expected<void, NumberError> setValue(const OptionDef& def, Options& options, std::string_view value) {
    switch (def.kind) {
        case Kind::integer: {
            const auto v = parseInteger(value);
            if (!v) return errors::forward(v);
            options.config.*def.integer = *v;
            return {};
        }
        case Kind::duration: {
            const auto v = parseDuration(value);
            if (!v) return errors::forward(v);
            options.config.*def.duration = *v;
            return {};
        }
        case Kind::text: textOf(def, options) = value; return {};
        case Kind::boolean: break;
    }
    return std::unexpected(NumberError::parse);
}

}  // namespace

std::string usage(std::string_view programPath) {
    Options defaults{defaultConfig(), ""};
    std::string out = fmt::format("Usage of {}:\n", programPath);
    for (const OptionDef& def : kOptionDefs) {
        out += fmt::format("  -{}", def.name);
        if (const std::string_view kind = kindWord(def.kind); !kind.empty()) out += fmt::format(" {}", kind);
        out += fmt::format("\n    \t{}", def.help);
        if (const std::string shown = shownDefault(def, defaults); !shown.empty()) out += fmt::format(" (default {})", shown);
        out += '\n';
    }
    return out;
}

std::expected<Options, OptionsExit> parseOptions(std::span<const std::string> args) {
    const std::string programPath = args.empty() ? std::string() : args.front();
    const auto failWith = [&](std::string message) {
        return std::unexpected(OptionsExit{2, message + "\n" + usage(programPath)});
    };
    Options options{defaultConfig(), ""};
    std::size_t next = args.empty() ? 0 : 1;
    while (next < args.size()) {
        const std::string_view arg = args[next];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t hyphens = 1;
        if (arg[1] == '-') {
            hyphens = 2;
            if (arg.size() == 2) break;  // "--" ends the options
        }
        std::string_view name = arg.substr(hyphens);
        if (name.empty() || name[0] == '-' || name[0] == '=') return failWith(fmt::format("bad flag syntax: {}", arg));
        ++next;
        bool hasValue = false;
        std::string_view value;
        if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        const OptionDef* def = findOption(name);
        if (def == nullptr) {
            if (name == "h" || name == "help") return std::unexpected(OptionsExit{0, usage(programPath)});
            return failWith(fmt::format("flag provided but not defined: -{}", name));
        }
        if (def->kind == Kind::boolean) {
            const auto v = hasValue ? parseBool(value) : std::expected<bool, NumberError>(true);
            if (!v) {
                return failWith(fmt::format("invalid boolean value {} for -{}: {}", logging::quote(value), name,
                                            errorWord(v.error())));
            }
            options.config.*def->boolean = *v;
            continue;
        }
        if (!hasValue && next < args.size()) {
            value = args[next++];
            hasValue = true;
        }
        if (!hasValue) return failWith(fmt::format("flag needs an argument: -{}", name));
        if (const auto set = setValue(*def, options, value); !set) {
            return failWith(fmt::format("invalid value {} for flag -{}: {}", logging::quote(value), name,
                                        errorWord(set.error())));
        }
    }
    return options;
}

}  // namespace app
