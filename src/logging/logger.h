#pragma once

// The process-wide structured logger: entries with a message, a level and
// named fields, written as one text line each on the standard error stream and
// handed to hooks for chosen levels.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace logging {

// Most severe first.
enum class Level { panic, fatal, error, warning, info, debug, trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
[[nodiscard]] std::string_view levelName(Level level);

using FieldValue = std::variant<std::string, std::int64_t, double, bool, errors::Error>;

struct Field {
    Field(std::string fieldName, FieldValue fieldValue) : name(std::move(fieldName)), value(std::move(fieldValue)) {}
    Field(std::string fieldName, const char* text) : name(std::move(fieldName)), value(std::string(text)) {}
    Field(std::string fieldName, int number) : name(std::move(fieldName)), value(std::int64_t{number}) {}
    std::string name;
    FieldValue value;
};

// The text of a field value: an error as its text, numbers in their shortest form.
[[nodiscard]] std::string valueText(const FieldValue& value);

struct Entry {
    std::chrono::system_clock::time_point time;
    Level level = Level::info;
    std::string message;
    std::vector<Field> fields;
};

class Hook {
public:
    virtual ~Hook() = default;
    // The levels this hook wants to see.
    [[nodiscard]] virtual std::vector<Level> levels() const = 0;
    // Called under the logger's lock, before the entry's line is written.
    [[nodiscard]] virtual errors::Status fire(const Entry& entry) = 0;
};

// Writes a value quoted the way the log lines need it: double quotes, with
// backslash escapes for quotes, backslashes and characters that do not print.
[[nodiscard]] std::string quote(std::string_view text);

// The line for an entry, line feed included. `local` formats the time in the
// machine's local zone (false: UTC), for tests.
[[nodiscard]] std::string formatLine(const Entry& entry, bool local = true);

class Logger {
public:
    using Sink = std::function<void(std::string_view line)>;
    using Exit = std::function<void(int status)>;

    // Defaults: lines go to the standard error stream, fatal ends the process.
    Logger();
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

    // Injectable clock, for tests.
    void setClock(std::function<std::chrono::system_clock::time_point()> clock);

private:
    std::mutex mutex_;
    Sink sink_;
    Exit exit_;
    std::function<std::chrono::system_clock::time_point()> clock_;
    std::vector<std::shared_ptr<Hook>> hooks_;
};

// Writes a line to the standard error stream in one write.
void writeToStderr(std::string_view line);

// The one logger of the process.
[[nodiscard]] Logger& standard();

}  // namespace logging
