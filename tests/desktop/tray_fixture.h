#pragma once

// What the tray tests share: a private temporary folder for the icon files,
// the simulated notification area, and the tray service's report lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tray.h"
#include "desktop/tray_service.h"
#include "platform/linux/tray_standin.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace tray_testing {

// What the tray tests name most.
using platform::NotifyCommand;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using support::TempDir;

using support::readFile;

// The tray service's own lines, as the standard error stream would get them.
class Reports {
public:
    [[nodiscard]] std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            const std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    [[nodiscard]] std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// How many events equal `event`.
inline long countEvents(const std::vector<std::string>& events, std::string_view event) {
    return std::count(events.begin(), events.end(), event);
}

// A service over a fresh stand-in, its icon files in a folder of the test's own.
struct TrayBench {
    explicit TrayBench(std::shared_ptr<platform::standin::TrayStandin> standin =
                           std::make_shared<platform::standin::TrayStandin>())
        : port(std::move(standin)),
          service(std::make_shared<desktop::TrayService>(
              port, desktop::TrayServiceOptions{dir.path(), desktop::md5Hex, reports.sink()})) {}

    TempDir dir;
    Reports reports;
    std::shared_ptr<platform::standin::TrayStandin> port;
    std::shared_ptr<desktop::TrayService> service;
};

}  // namespace tray_testing
