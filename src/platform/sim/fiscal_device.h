#pragma once

// The fiscal receipt printer behind "POS.SA97", simulated: the rules by which
// the device answers every method the service calls, the state it keeps
// across driver objects (a receipt left open stays open for the next print
// cycle), and its journal of every receipt it finishes or cancels. Portable:
// the Linux terminal's automation stand-in and the Windows test server (a real
// in-process COM server) both answer through it, so the two are one printer.
//
// Device behaviour, the simulated driver's own choices:
//   result codes 0 ok, 3 a receipt is already open, 4 no receipt is open,
//   5 Init has not succeeded on this object, 6 the journal cannot be written;
//   open-receipt states 0 none, 1 a fiscal receipt, 2 a non-fiscal document.
// A method does its work only when its answer passes (0, 1, 2, or 1012 with
// detail 0 or 12); any other answer leaves the device as it was.
//
// Configuration, the "fiscalPrinter" section of the simulated terminal's file
// (every member optional; the default is a registered, working printer):
//   {"registered": true, "condition": 0, "init": 0, "results": {"FFinish3": 7},
//    "detail": 0, "errorTexts": {"7": "paper jam", "8": {"kind": "EMPTY"}},
//    "openReceipt": 0, "exceptions": {"PrintLine": "printer offline"}}
// A VARIANT is a bare integer (I4), a bare text (BSTR) or
// {"kind": "EMPTY"|"I2"|"I4"|"INT"|"UI4"|"R8"|"BSTR", "value": ..., "byRef": false}.
// "exceptions" makes every call of a method raise an exception
// (DISP_E_EXCEPTION) with that description instead of answering.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/json.h"
#include "platform/automation.h"
#include "platform/sim/bounded_log.h"
#include "platform/sim/com_codes.h"

namespace platform::standin {

inline constexpr std::string_view kFiscalProgId = "POS.SA97";
inline constexpr Guid kFiscalClsid{0x5D3A1F20, 0x7C41, 0x4B0E, {0x9A, 0x61, 0x2E, 0x97, 0x0C, 0x54, 0xD8, 0x13}};

inline constexpr std::int32_t kCodeReceiptOpen = 3;
inline constexpr std::int32_t kCodeNoReceipt = 4;
inline constexpr std::int32_t kCodeNotInitialised = 5;
inline constexpr std::int32_t kCodeJournalFailed = 6;

using FiscalSignatures = std::map<std::string, std::vector<std::uint16_t>, std::less<>>;
// Every method of the driver with its argument kinds in natural order
// (VT_BSTR, VT_I4 or VT_R8), in a fixed order.
[[nodiscard]] const FiscalSignatures& fiscalSignatures();

// A scripted answer: what Invoke gives back for one call.
struct Answer {
    HResult hr = 0;
    Variant value;
    std::u16string description;

    [[nodiscard]] static Answer code(std::int32_t c) { return {0, Variant::ofI4(c), {}}; }
    [[nodiscard]] static Answer of(Variant v) { return {0, std::move(v), {}}; }
    [[nodiscard]] static Answer failure(HResult hr, std::u16string description = {}) {
        return {hr, {}, std::move(description)};
    }
};

struct FiscalPrinterConfig {
    bool registered = true;
    std::int32_t condition = 0;                                     // GetParameter 1081
    Variant init = Variant::ofI4(0);                                // Init's answer
    std::map<std::string, std::int32_t, std::less<>> results;       // result code per method
    std::int32_t detail = 0;                                        // LastErrorFB
    std::map<std::int32_t, Variant> errorTexts;                     // GetErrorText per code
    std::int32_t openReceipt = 0;                                   // GetParameter 1015 at first
    std::map<std::string, std::string, std::less<>> exceptions;     // description per method
};

[[nodiscard]] errors::Result<FiscalPrinterConfig> readFiscalPrinterConfig(const json::Value& section);

// A receipt as the journal keeps it.
struct Receipt {
    std::string time;  // UTC, RFC 3339
    std::int32_t slip = 0;
    std::vector<std::string> lines;
    std::string title;
    double amount = 0;
    std::string currency;
    std::string port;
    std::int32_t speed = 0;
    std::string result;  // "printed" or "cancelled"
};

// The simulated device. Thread-safe; shared by every driver object made for it.
class FiscalPrinter {
public:
    // What one driver object knows: whether its Init succeeded, and on which port.
    struct Session {
        bool initialized = false;
        std::string port;
        std::int32_t speed = 0;
    };

    // journal: the journal file, one JSON line per receipt; empty: receipts
    // are kept in memory only. state: a file that holds the device's state
    // between calls, for a device that outlives this object (the COM server's
    // module is unloaded after every print cycle); empty: the state lives here.
    FiscalPrinter(FiscalPrinterConfig config, std::filesystem::path journal, std::filesystem::path state = {});

    // The next call of the method answers this instead of the device.
    void queue(std::string method, Answer answer);
    // The same for GetParameter with one parameter number; taken before queue("GetParameter").
    void queueParameter(std::int32_t number, Answer answer);

    [[nodiscard]] std::int32_t openReceipt() const;
    // The receipts finished or cancelled through this object, the most recent
    // kLogCapacity of them.
    [[nodiscard]] std::vector<Receipt> receipts() const;
    [[nodiscard]] const std::filesystem::path& journalPath() const { return journal_; }

    // One method call, arguments in natural order. Arguments must be of the
    // method's kinds exactly; converting them is the caller's business.
    [[nodiscard]] Invoked handle(Session& session, std::string_view method, std::uint16_t flags,
                                 std::span<const Variant> args, std::span<const DispId> named);

    // The device's state between calls.
    struct State {
        std::int32_t open = 0;
        Receipt current;  // the receipt being printed while open is 1
    };

private:
    [[nodiscard]] Answer defaultAnswer(const Session& session, std::string_view method,
                                       std::span<const Variant> args) const;
    std::optional<Answer> scripted(std::string_view method, std::span<const Variant> args);
    [[nodiscard]] bool passes(const Answer& answer) const;
    // The method's work; may replace the answer when the work itself fails.
    void apply(Session& session, std::string_view method, std::span<const Variant> args, Answer& answer);
    [[nodiscard]] bool finish(std::string result);
    [[nodiscard]] errors::Status loadState();
    [[nodiscard]] errors::Status saveState() const;

    mutable std::mutex mu_;
    FiscalPrinterConfig config_;
    std::filesystem::path journal_;
    std::filesystem::path stateFile_;
    std::map<std::string, std::deque<Answer>, std::less<>> queues_;
    std::map<std::int32_t, std::deque<Answer>> parameterQueues_;
    State state_;
    BoundedLog<Receipt> receipts_;
};

}  // namespace platform::standin
