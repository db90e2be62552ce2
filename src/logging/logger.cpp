#include "logging/logger.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "json/json.h"
#include "json/utf8.h"

namespace logging {

std::string_view levelName(Level level) {
    switch (level) {
        case Level::panic: return "panic";
        case Level::fatal: return "fatal";
        case Level::error: return "error";
        case Level::warning: return "warning";
        case Level::info: return "info";
        case Level::debug: return "debug";
        case Level::trace: return "trace";
    }
    return "unknown";
}

std::string valueText(const FieldValue& value) {
    struct Visitor {
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const {
            if (std::isnan(d)) return "NaN";
            if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
            return json::formatReal(d);
        }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(const errors::Error& e) const { return e.text(); }
    };
    return std::visit(Visitor{}, value);
}

namespace {

bool needsQuoting(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                           ch == '-' || ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' || ch == '+';
        return !plain;
    });
}


struct Range {
    char32_t first;
    char32_t last;
};

// Characters above ASCII that do not print: C1 controls, spaces other than the
// blank, line and paragraph separators, format characters and private use.
constexpr Range unprintable[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},       {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},     {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},     {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},   {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},   {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

bool printable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
    if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
    return std::none_of(std::begin(unprintable), std::end(unprintable),
                        [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

// A calendar time and its offset from UTC in seconds (0 for UTC).
struct BrokenDown {
    std::tm tm;
    long offset;
};

BrokenDown breakDown(std::time_t t, bool local) {
    BrokenDown out{};
#ifdef _WIN32
    if (!local) {
        gmtime_s(&out.tm, &t);
        return out;
    }
    localtime_s(&out.tm, &t);
    // The CRT's tm has no offset: the local fields read as UTC, less the instant itself.
    std::tm asUtc = out.tm;
    out.offset = static_cast<long>(_mkgmtime(&asUtc) - t);
#else
    if (!local) {
        gmtime_r(&t, &out.tm);
        return out;
    }
    localtime_r(&t, &out.tm);
    out.offset = out.tm.tm_gmtoff;
#endif
    return out;
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point time, bool local, bool microseconds) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(time);
    const std::time_t t = system_clock::to_time_t(seconds);
    const BrokenDown bd = breakDown(t, local);
    const std::tm& tm = bd.tm;
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (microseconds) {
        const auto micros = duration_cast<std::chrono::microseconds>(time - seconds).count();
        if (micros != 0) {
            std::string fraction = fmt::format(".{:06}", micros);
            while (fraction.back() == '0') fraction.pop_back();
            out += fraction;
        }
    }
    const long offset = bd.offset;
    if (offset == 0) {
        out += 'Z';
    } else {
        const long magnitude = offset < 0 ? -offset : offset;
        out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    }
    return out;
}

namespace {

void appendPair(std::string& line, std::string_view key, std::string_view value) {
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    line += needsQuoting(value) ? quote(value) : std::string(value);
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = json::decodeUtf8(text, i, cp);
        if (len == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (cp < 0x20 || cp == 0x7F) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
                } else if (!printable(cp)) {
                    out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(cp))
                                       : fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::vector<const Field*> sortedFields(const std::vector<Field>& fields) {
    std::vector<const Field*> sorted;
    sorted.reserve(fields.size());
    for (const Field& f : fields) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->name < b->name; });
    // Of equal names the stable sort keeps the order of adding: keep the last.
    std::vector<const Field*> unique;
    unique.reserve(sorted.size());
    for (const Field* f : sorted) {
        if (!unique.empty() && unique.back()->name == f->name) {
            unique.back() = f;
        } else {
            unique.push_back(f);
        }
    }
    return unique;
}

std::string formatLine(const Entry& entry, bool local) {
    std::string line;
    appendPair(line, "time", rfc3339(entry.time, local));
    appendPair(line, "level", levelName(entry.level));
    if (!entry.message.empty()) appendPair(line, "msg", entry.message);
    for (const Field* f : sortedFields(entry.fields)) appendPair(line, f->name, valueText(f->value));
    line += '\n';
    return line;
}

void writeToStderr(std::string_view line) {
    while (!line.empty()) {
#ifdef _WIN32
        const int n = ::_write(2, line.data(), static_cast<unsigned>(std::min<std::size_t>(line.size(), 1U << 30)));
#else
        const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
#endif
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

void exitNow(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

Logger::Logger() : Logger(writeToStderr, exitNow) {}

Logger::Logger(Sink sink, Exit exit)
    : sink_(std::move(sink)), exit_(std::move(exit)), clock_(platform::systemClock()) {}

void Logger::addHook(std::shared_ptr<Hook> hook) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(std::move(hook));
}

void Logger::setClock(std::shared_ptr<platform::Clock> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void Logger::log(Level level, std::string message, std::vector<Field> fields) {
    if (level > Level::info) return;
    std::unique_lock lock(mutex_);
    Entry entry{clock_->wallNow(), level, std::move(message), std::move(fields)};
    for (const auto& hook : hooks_) {
        const auto wanted = hook->levels();
        if (std::find(wanted.begin(), wanted.end(), level) == wanted.end()) continue;
        if (auto fired = hook->fire(entry); !fired) {
            sink_(fmt::format("Failed to fire hook: {}\n", fired.error().text()));
        }
    }
    sink_(formatLine(entry));
    if (level == Level::fatal) {
        lock.unlock();
        exit_(1);
    }
}

Logger& standard() {
    static Logger* const logger = new Logger;
    return *logger;
}

}  // namespace logging
