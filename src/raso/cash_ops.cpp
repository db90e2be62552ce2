#include "raso/cash_ops.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "raso/raso.h"

namespace raso {

namespace {

// The value's compact JSON and a line feed, replacing any file at path whole;
// a replacement another program holds up is tried again on the clock.
template <class T>
errors::Status saveToFile(const T& value, const std::string& path, platform::Clock& clock) {
    return platform::replaceFile(path, toJson(value) + "\n", platform::kDataFileMode, clock);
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

CashOpProcessor::CashOpProcessor(std::shared_ptr<platform::Automation> automation,
                                 std::shared_ptr<platform::Clock> clock, std::string recordDir, logging::Logger& log)
    : automation_(std::move(automation)), clock_(std::move(clock)), recordDir_(std::move(recordDir)), log_(log) {}

errors::Status CashOpProcessor::handleRasoCashOp(const core::CashOp& op, const RasoSettings& rs) {
    const std::unique_lock lock(rasoMu_);

    const std::string port = rs.port.empty() ? std::string(kDefaultPort) : rs.port;
    const std::int64_t speed = rs.baud < 1 ? kDefaultSpeed : rs.baud;

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const auto printed = print(*automation_, op, port, speed);
        if (printed) return {};
        log_.warning(fmt::format("unable to print raso fisal block receipt, will commence a {} retry (out of {}) in {}s",
                                 attempt, kAttempts, kRetryWait.count()),
                     cashOpFields(op, printed.error()));
        clock_->sleepFor(kRetryWait);
    }
    return keep(op);
}

errors::Status CashOpProcessor::keep(const core::CashOp& op) {
    if (const auto created = platform::makeDirs(recordDir_); !created) {
        log_.warning("creating dir for RASO failed cash-ops",
                     {{"error", logging::FieldValue{created.error()}}, {"dir", logging::FieldValue{recordDir_}}});
    }
    const std::string path = platform::joinPath(recordDir_, op.fileName());
    if (auto saved = saveToFile(op, path, *clock_); !saved) {
        log_.error("saving cash operation receipt to fallback file directory", cashOpFields(op, saved.error()));
        return saved;
    }
    log_.warning(fmt::format("saved cash operation to {}", recordDir_), cashOpFields(op));
    return {};
}

}  // namespace raso
