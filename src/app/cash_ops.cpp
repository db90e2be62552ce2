// Cash-operation processing: print the receipt with retries under rasoMu, or
// keep the operation in its record file.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/cash_ops.h"
#include "app/program.h"
#include "core/cashop.h"
#include "platform/files.h"
#include "raso/raso.h"
#include "settings/store.h"

namespace app {

namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::seconds kRetryWait{10};
constexpr std::string_view kDefaultPort = "COM3";
constexpr std::int64_t kDefaultSpeed = 57600;
constexpr std::string_view kRecordDir = "raso-cash-ops";

// The value's compact JSON and a line feed, replacing any file at path whole.
template <class T>
errors::Status saveToFile(const T& value, const std::string& path) {
    return platform::replaceFile(path, toJson(value) + "\n", platform::kDataFileMode);
}

}  // namespace

std::vector<logging::Field> cashOpFields(const core::CashOp& op) {
    return {
        {"SlipID", logging::FieldValue{op.slipId}},
        {"Type", logging::FieldValue{op.type.text()}},
        {"Timestamp", logging::FieldValue{op.timestamp.text()}},
    };
}

std::vector<logging::Field> cashOpFields(const core::CashOp& op, const errors::Error& error) {
    auto fields = cashOpFields(op);
    fields.insert(fields.begin(), {"error", logging::FieldValue{error}});
    return fields;
}

errors::Status Program::handleRasoCashOp(const core::CashOp& op, const raso::RasoSettings& rs) {
    const std::unique_lock lock(rasoMu);

    const std::string port = rs.port.empty() ? std::string(kDefaultPort) : rs.port;
    const std::int64_t speed = rs.baud < 1 ? kDefaultSpeed : rs.baud;

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const auto printed = raso::print(*ports.automation, op, port, speed);
        if (printed) return {};
        log->warning(fmt::format("unable to print raso fisal block receipt, will commence a {} retry (out of {}) in {}s",
                                 attempt, kAttempts, kRetryWait.count()),
                     cashOpFields(op, printed.error()));
        sleep(kRetryWait);
    }

    const settings::Dir dir = sstore->createSubDir(kRecordDir);
    if (!dir.created) {
        log->warning("creating dir for RASO failed cash-ops",
                     {{"error", logging::FieldValue{dir.created.error()}}, {"dir", logging::FieldValue{dir.path}}});
    }
    const std::string path = platform::joinPath(dir.path, op.fileName());
    if (auto saved = saveToFile(op, path); !saved) {
        log->error("saving cash operation receipt to fallback file directory", cashOpFields(op, saved.error()));
        return saved;
    }
    log->warning(fmt::format("saved cash operation to {}", dir.path), cashOpFields(op));
    return {};
}

}  // namespace app
