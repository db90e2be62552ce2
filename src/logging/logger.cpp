#include "logging/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "json/json.h"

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
        std::string operator()(double d) const { return json::formatReal(d); }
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

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void appendLocalTime(std::string& out, std::chrono::system_clock::time_point time, bool local) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    if (local) {
        localtime_r(&t, &tm);
    } else {
        gmtime_r(&t, &tm);
    }
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
    const long offset = local ? tm.tm_gmtoff : 0;
    if (offset == 0) {
        out += 'Z';
    } else {
        const long magnitude = offset < 0 ? -offset : offset;
        out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    }
}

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
        const std::size_t len = decodeUtf8(text, i, cp);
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
                } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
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

std::string formatLine(const Entry& entry, bool local) {
    std::string time;
    appendLocalTime(time, entry.time, local);
    std::string line;
    appendPair(line, "time", time);
    appendPair(line, "level", levelName(entry.level));
    if (!entry.message.empty()) appendPair(line, "msg", entry.message);
    std::vector<const Field*> sorted;
    sorted.reserve(entry.fields.size());
    for (const Field& f : entry.fields) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->name < b->name; });
    for (const Field* f : sorted) appendPair(line, f->name, valueText(f->value));
    line += '\n';
    return line;
}

void writeToStderr(std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

Logger::Logger() : Logger(writeToStderr, [](int status) { std::exit(status); }) {}

Logger::Logger(Sink sink, Exit exit)
    : sink_(std::move(sink)), exit_(std::move(exit)), clock_([] { return std::chrono::system_clock::now(); }) {}

void Logger::addHook(std::shared_ptr<Hook> hook) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(std::move(hook));
}

void Logger::setClock(std::function<std::chrono::system_clock::time_point()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void Logger::log(Level level, std::string message, std::vector<Field> fields) {
    if (level > Level::info) return;
    std::unique_lock lock(mutex_);
    Entry entry{clock_(), level, std::move(message), std::move(fields)};
    for (const auto& hook : hooks_) {
        const auto wanted = hook->levels();
        if (std::find(wanted.begin(), wanted.end(), level) == wanted.end()) continue;
        if (auto fired = hook->fire(entry); !fired) {
            writeToStderr(fmt::format("Failed to fire hook: {}\n", fired.error().text()));
        }
    }
    sink_(formatLine(entry));
    if (level == Level::fatal) {
        lock.unlock();
        exit_(1);
    }
}

Logger& standard() {
    static Logger logger;
    return logger;
}

}  // namespace logging
