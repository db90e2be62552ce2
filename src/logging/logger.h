#pragma once

// The process-wide structured logger: entries with a message, a level and
// named fields, written as one text line each on the standard error stream and
// handed to hooks for chosen levels.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "platform/clock.h"

namespace logging {

// Most severe first.
enum class Level { panic, fatal, error, warning, info, debug, trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
[[nodiscard]] std::string_view levelName(Level level);

using FieldValue = std::variant<std::string, std::int64_t, double, bool, errors::Error>;

struct Field {
    Field(std::string fieldName, FieldValue fieldValue) : name(std::move(fieldName)), value(std::move(fieldValue)) {}
    Field(std::string fieldName, const char* text) : name(std::move(fieldName)), value(std::string(text)) {}
    // Every integer kind, so that none is narrowed on the way to the 64-bit value.
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string fieldName, T number) : name(std::move(fieldName)), value(static_cast<std::int64_t>(number)) {}
    std::string name;
    FieldValue value;
};

// The text of a field value: an error as its text, numbers in their shortest
// form, non-finite reals as NaN, +Inf and -Inf.
[[nodiscard]] std::string valueText(const FieldValue& value);

struct Entry {
    std::chrono::system_clock::time_point time;
    Level level = Level::info;
    std::string message;
    std::vector<Field> fields;
};

// An entry's fields in name order. Fields are keyed by name, so of two fields
// with the same name the one added last stands.
[[nodiscard]] std::vector<const Field*> sortedFields(const std::vector<Field>& fields);

// RFC 3339 text of a time, in the machine's local zone or in UTC ("Z" for a
// zero offset). `microseconds` adds the fraction of a second cut to at most six
// digits, trailing zeros and a bare point dropped.
[[nodiscard]] std::string rfc3339(std::chrono::system_clock::time_point time, bool local, bool microseconds = false);

class Hook {
public:
    virtual ~Hook() = default;
    // The levels this hook wants to see.
    [[nodiscard]] virtual std::vector<Level> levels() const = 0;
    // Called under the logger's lock, before the entry's line is written.
    [[nodiscard]] virtual errors::Status fire(const Entry& entry) = 0;
};

// Writes a value quoted the way the log lines need it: double quotes, with
// backslash escapes for quotes, backslashes, bytes that are not UTF-8 and
// characters that do not print (controls, spaces other than the blank, format
// characters, private-use and non-characters).
[[nodiscard]] std::string quote(std::string_view text);

// The line for an entry, line feed included. `local` formats the time in the
// machine's local zone (false: UTC), for tests.
[[nodiscard]] std::string formatLine(const Entry& entry, bool local = true);

class Logger {
public:
    using Sink = std::function<void(std::string_view line)>;
    using Exit = std::function<void(int status)>;

    // Defaults: lines go to the standard error stream, fatal ends the process
    // at once (no static destructors: other threads may still be logging).
    Logger();
    // The sink stands for the standard error stream: it receives the lines and
    // the "Failed to fire hook" reports.
    Logger(Sink sink, Exit exit);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void addHook(std::shared_ptr<Hook> hook);

    // Logs an entry at the level unless the level is below info. A fatal entry
    // ends the process with status 1 after the hooks and the line.
    void log(Level level, std::string message, std::vector<Field> fields = {});

    void error(std::string message, std::vector<Field> fields = {}) { log(Level::error, std::move(message), std::move(fields)); }
    void warning(std::string message, std::vector<Field> fields = {}) { log(Level::warning, std::move(message), std::move(fields)); }
    void info(std::string message, std::vector<Field> fields = {}) { log(Level::info, std::move(message), std::move(fields)); }
    void fatal(std::string message, std::vector<Field> fields = {}) { log(Level::fatal, std::move(message), std::move(fields)); }

    // The clock whose calendar time the entries carry; the system's by default.
    void setClock(std::shared_ptr<platform::Clock> clock);

private:
    std::mutex mutex_;
    Sink sink_;
    Exit exit_;
    std::shared_ptr<platform::Clock> clock_;
    std::vector<std::shared_ptr<Hook>> hooks_;
};

// Writes a line to the standard error stream in one write.
void writeToStderr(std::string_view line);

// Ends the process with the status at once, after flushing the C streams.
[[noreturn]] void exitNow(int status);

// The one logger of the process. Never destroyed, so threads that outlive
// main can still log.
[[nodiscard]] Logger& standard();

}  // namespace logging
