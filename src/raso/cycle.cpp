#include "raso/cycle.h"

#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "raso/raso.h"
#include "raso/util.h"

namespace raso {

namespace {

constexpr std::int32_t kParameterCondition = 1081;
constexpr std::int32_t kParameterOpenReceipt = 1015;
constexpr std::int32_t kInitMode = 3;
constexpr std::int32_t kCodeAskDetail = 1012;

// Close is due once Init has answered 0; its answer and failure do not matter.
class CloseAtEnd {
public:
    explicit CloseAtEnd(const Driver& driver) : driver_(driver) {}
    ~CloseAtEnd() { (void)driver_.call("Close"); }
    CloseAtEnd(const CloseAtEnd&) = delete;
    CloseAtEnd& operator=(const CloseAtEnd&) = delete;

private:
    const Driver& driver_;
};

errors::Status checked(const Driver& driver, std::string_view method, std::initializer_list<platform::Variant> args = {}) {
    return detectError(driver, driver.call(method, args));
}

struct ReceiptKind {
    bool begins;  // FBegin; otherwise FStart with 1
    std::string_view title;
};

std::optional<ReceiptKind> receiptKind(const core::CashOpType& type) {
    if (type == core::CashOpType::kStake) return ReceiptKind{true, "Statymas"};
    if (type == core::CashOpType::kCancellation) return ReceiptKind{false, "Atsaukimas"};
    if (type == core::CashOpType::kWin) return ReceiptKind{false, "Laimejimas"};
    return std::nullopt;
}

// Steps from the device check to the final check, with the driver initialised.
errors::Status printReceipt(const Driver& driver, const core::CashOp& op) {
    if (auto status = printerStatus(driver); !status) return status;

    const ReceiptState left = printerReceiptStatus(driver);
    if (!left.status) {
        if (left.state <= 0) return left.status;
        if (auto status = clearLastReceipt(driver, left.state); !status) return status;
    }

    // A type with no receipt of its own fails before a receipt is opened, so
    // the caller keeps the operation in its record file instead of taking it as printed.
    const auto kind = receiptKind(op.type);
    if (!kind) return errors::fail(fmt::format("unknown cash operation type {:?}", op.type.text()));
    auto opened = kind->begins ? checked(driver, "FBegin") : checked(driver, "FStart", {integer(1)});
    if (!opened) return opened;
    if (auto status = printInformation(driver, kind->title, op); !status) return status;

    return printerReceiptStatus(driver).status;
}

}  // namespace

errors::Result<platform::Variant> Driver::call(std::string_view method,
                                               std::initializer_list<platform::Variant> args) const {
    return platform::callMethod(automation, dispatch, method, std::span(args.begin(), args.size()));
}

platform::Variant text(std::string_view utf8) { return platform::Variant::ofText(utf8); }

platform::Variant integer(std::int64_t value) {
    return platform::Variant::ofI4(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
}

platform::Variant real(double value) { return platform::Variant::ofR8(value); }

errors::Status runCycle(platform::Automation& automation, const core::CashOp& op, std::string_view port,
                     std::int64_t speed) {
    // The cycle runs on the calling thread from the apartment to its release,
    // which is what the single-threaded apartment needs.
    const platform::Apartment apartment(automation);
    auto object = platform::createObject(automation, kProgId);
    if (!object) return errors::forward(object);
    auto dispatch = platform::queryDispatch(automation, **object);
    if (!dispatch) return errors::forward(dispatch);
    const Driver driver{automation, **dispatch};

    auto init = driver.call("Init", {text(port), integer(speed), integer(kInitMode)});
    if (!init) return errors::forward(init);
    if (const auto code = init->asI4(); !code || *code != 0) return errors::fail(cannotInitialize());
    const CloseAtEnd closing(driver);

    return printReceipt(driver, op);
}

errors::Status printerStatus(const Driver& driver) {
    auto answer = driver.call("GetParameter", {integer(kParameterCondition)});
    if (!answer) return errors::forward(answer);
    const auto code = answer->asI4();
    if (!code) return errors::fail(unreadableCode());
    switch (*code) {
    case 2021: return errors::fail(insufficientPaper());
    case 2022: return errors::fail(insufficientExternalPaper());
    case 2023: return errors::fail(lidOpen());
    case 2024: return errors::fail(cutterNotFunctioning());
    case 2025: return errors::fail(notFunctioning());
    default: return detectError(driver, answer);
    }
}

ReceiptState printerReceiptStatus(const Driver& driver) {
    auto answer = driver.call("GetParameter", {integer(kParameterOpenReceipt)});
    if (!answer) return {-1, errors::forward(answer)};
    const auto state = answer->asI4();
    if (!state) return {-1, errors::fail(unreadableCode())};
    if (*state != 0) return {*state, errors::fail(receiptNotFinished())};
    return {};
}

errors::Status clearLastReceipt(const Driver& driver, std::int32_t state) {
    switch (state) {
    case 1: return checked(driver, "FCancel");
    case 2: return checked(driver, "NFFinish");
    default: return {};
    }
}

errors::Status printInformation(const Driver& driver, std::string_view title, const core::CashOp& op) {
    if (auto status = checked(driver, "PrintLine", {text(fmt::format("Bilieto numeris: {}", op.slipId))}); !status) {
        return status;
    }
    if (auto status = checked(driver, "FOperationEx",
                              {integer(op.slipId), text(title), real(1.0), text("VNT."),
                               real(decimalToAbsFloat(op.amount)), text(op.currency), integer(0), integer(0)});
        !status) {
        return status;
    }
    return checked(driver, "FFinish3",
                   {text(" "), real(0.0), integer(0), text(" "), real(0.0), integer(0), text("GRYNAISIAIS"),
                    real(decimalToAbsFloat(op.amount)), integer(0)});
}

errors::Status detectError(const Driver& driver, const errors::Result<platform::Variant>& answer) {
    if (!answer) return errors::forward(answer);
    const auto code = answer->asI4();
    if (!code) return errors::fail(unreadableCode());
    if (*code >= 0 && *code <= 2) return {};
    if (*code == kCodeAskDetail) {
        auto detail = driver.call("LastErrorFB");
        if (!detail) return errors::forward(detail);
        const auto value = detail->asI4();
        if (!value) return errors::fail(unreadableCode());
        if (*value == 0 || *value == 12) return {};
        return errors::fail(fmt::format("error code: {}", *value));
    }
    auto text = driver.call("GetErrorText", {integer(*code), integer(0)});
    if (!text) return errors::forward(text);
    const std::u16string* bstr = text->asBstr();
    return errors::fail(bstr != nullptr ? platform::toUtf8(*bstr) : std::string());
}

}  // namespace raso
