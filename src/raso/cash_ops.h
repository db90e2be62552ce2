#pragma once

// Cash-operation processing: a validated cash operation is either printed as
// a fiscal receipt, with up to three attempts, or kept in a record file. One
// operation at a time reaches the fiscal printer: the processor's lock is
// held for a whole operation, its attempts, waits and record file included.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/cashop.h"
#include "errors/error.h"
#include "logging/logger.h"
#include "platform/automation.h"
#include "platform/clock.h"
#include "settings/raso_settings.h"

namespace raso {

inline constexpr int kAttempts = 3;
// The wait after every failed attempt, the last one included.
inline constexpr std::chrono::seconds kRetryWait{10};
// The port and speed when the settings leave them empty (a port) or below 1 (a speed).
inline constexpr std::string_view kDefaultPort = "COM3";
inline constexpr std::int64_t kDefaultSpeed = 57600;
// The record folder's name in the program directory.
inline constexpr std::string_view kRecordDirName = "raso-cash-ops";

// The fields every log entry about a cash operation carries: "SlipID",
// "Type" and "Timestamp", after "error" when an error is given.
[[nodiscard]] std::vector<logging::Field> cashOpFields(const core::CashOp& op);
[[nodiscard]] std::vector<logging::Field> cashOpFields(const core::CashOp& op, const errors::Error& error);

class CashOpProcessor {
public:
    // Prints through the automation port, waits on the clock, and keeps
    // operations in recordDir, made (with its parents) when one is first kept.
    CashOpProcessor(std::shared_ptr<platform::Automation> automation, std::shared_ptr<platform::Clock> clock,
                    std::string recordDir, logging::Logger& log);

    CashOpProcessor(const CashOpProcessor&) = delete;
    CashOpProcessor& operator=(const CashOpProcessor&) = delete;

    // Prints the operation on the settings' port and speed (or the defaults),
    // logging each failed attempt as a warning and waiting kRetryWait after
    // it; after kAttempts failures writes the operation's JSON to its record
    // file ("cash-operation-<slip>-<type>-<date>.json", replaced whole). The
    // print cycles' errors never come back: the result is the record file's
    // write failure ("open|write|close <path>: <reason>"), if any.
    [[nodiscard]] errors::Status handleRasoCashOp(const core::CashOp& op, const RasoSettings& rs);

private:
    // Keeps the operation in its record file once its receipt did not print.
    [[nodiscard]] errors::Status keep(const core::CashOp& op);

    const std::shared_ptr<platform::Automation> automation_;
    const std::shared_ptr<platform::Clock> clock_;
    const std::string recordDir_;
    logging::Logger& log_;
    // One cash operation reaches the fiscal printer at a time.
    std::mutex rasoMu_;
};

}  // namespace raso
