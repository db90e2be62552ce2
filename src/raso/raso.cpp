#include "raso/raso.h"

#include "decimal/decimal.h"

#include "raso/cycle.h"

namespace raso {

namespace {

struct FixedErrors {
    errors::Error insufficientPaper{"insufficient raso printing paper"};
    errors::Error insufficientExternalPaper{"insufficient external raso printer printing paper"};
    errors::Error lidOpen{"raso lid is open"};
    errors::Error cutterNotFunctioning{"raso cutter is not functioning"};
    errors::Error notFunctioning{"raso is not functioning"};
    errors::Error receiptNotFinished{"raso has a receipt that hasn't finished printing"};
    errors::Error cannotInitialize{"cannot initialize raso block"};
    errors::Error unreadableCode{"cannot read raso error code"};
};

// Made once; every caller gets the very same values.
const FixedErrors& fixed() {
    static const FixedErrors errors;
    return errors;
}

}  // namespace

const errors::Error& insufficientPaper() { return fixed().insufficientPaper; }
const errors::Error& insufficientExternalPaper() { return fixed().insufficientExternalPaper; }
const errors::Error& lidOpen() { return fixed().lidOpen; }
const errors::Error& cutterNotFunctioning() { return fixed().cutterNotFunctioning; }
const errors::Error& notFunctioning() { return fixed().notFunctioning; }
const errors::Error& receiptNotFinished() { return fixed().receiptNotFinished; }
const errors::Error& cannotInitialize() { return fixed().cannotInitialize; }
const errors::Error& unreadableCode() { return fixed().unreadableCode; }

errors::Status print(platform::Automation& automation, const core::CashOp& op, std::string_view port,
                     std::int64_t speed) {
    // An amount too large to bring to two places is a failed print cycle like
    // any other, so the operation is retried and then kept in its record file
    // rather than lost with the request.
    try {
        return runCycle(automation, op, port, speed);
    } catch (const decimal::Fault& fault) {
        return errors::fail(fault.what());
    }
}

}  // namespace raso
