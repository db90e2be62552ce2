#pragma once

// A logger whose entries a test reads back: level, message and fields as text.

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace support {

struct LoggedEntry {
    logging::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
};

class CapturedLog {
public:
    CapturedLog() : hook_(std::make_shared<Hook>()), logger_([](std::string_view) {}, [](int) {}) {
        logger_.addHook(hook_);
    }

    [[nodiscard]] logging::Logger& logger() { return logger_; }

    [[nodiscard]] std::vector<LoggedEntry> entries() const {
        const std::lock_guard lock(hook_->mutex);
        return hook_->entries;
    }

    void clear() {
        const std::lock_guard lock(hook_->mutex);
        hook_->entries.clear();
    }

private:
    struct Hook : logging::Hook {
        [[nodiscard]] std::vector<logging::Level> levels() const override {
            return {logging::Level::panic, logging::Level::fatal, logging::Level::error, logging::Level::warning,
                    logging::Level::info};
        }
        [[nodiscard]] errors::Status fire(const logging::Entry& entry) override {
            LoggedEntry logged{entry.level, entry.message, {}};
            for (const auto& field : entry.fields) {
                logged.fields[field.name] = logging::valueText(field.value);
            }
            const std::lock_guard lock(mutex);
            entries.push_back(std::move(logged));
            return {};
        }
        mutable std::mutex mutex;
        std::vector<LoggedEntry> entries;
    };

    std::shared_ptr<Hook> hook_;
    logging::Logger logger_;
};

// An error entry with the message and the fields given.
inline LoggedEntry errorEntry(std::string message, std::map<std::string, std::string> fields = {}) {
    return {logging::Level::error, std::move(message), std::move(fields)};
}

inline bool operator==(const LoggedEntry& a, const LoggedEntry& b) {
    return a.level == b.level && a.message == b.message && a.fields == b.fields;
}

inline void PrintTo(const LoggedEntry& e, std::ostream* os) {
    *os << logging::levelName(e.level) << " \"" << e.message << "\"";
    for (const auto& [name, value] : e.fields) {
        *os << " " << name << "=\"" << value << "\"";
    }
}

}  // namespace support
