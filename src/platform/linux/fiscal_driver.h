#pragma once

// "POS.SA97", the fiscal receipt printer's automation driver, simulated: it
// answers every method the service calls, keeps the device's state across
// driver objects (a receipt left open stays open for the next print cycle),
// and keeps a journal of every receipt it finishes or cancels.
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
//    "openReceipt": 0}
// A VARIANT is a bare integer (I4), a bare text (BSTR) or
// {"kind": "EMPTY"|"I2"|"I4"|"INT"|"UI4"|"R8"|"BSTR", "value": ..., "byRef": false}.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/json.h"
#include "platform/automation.h"
#include "platform/linux/automation_standin.h"
#include "platform/linux/bounded_log.h"

namespace platform::standin {

inline constexpr std::string_view kFiscalProgId = "POS.SA97";
inline constexpr Guid kFiscalClsid{0x5D3A1F20, 0x7C41, 0x4B0E, {0x9A, 0x61, 0x2E, 0x97, 0x0C, 0x54, 0xD8, 0x13}};
// The journal's file name in the terminal's output folder.
inline constexpr std::string_view kFiscalJournal = "fiscal-journal.jsonl";

inline constexpr std::int32_t kCodeReceiptOpen = 3;
inline constexpr std::int32_t kCodeNoReceipt = 4;
inline constexpr std::int32_t kCodeNotInitialised = 5;
inline constexpr std::int32_t kCodeJournalFailed = 6;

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
    std::int32_t openReceipt = 0;                                   // GetParameter 1015 at start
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

// The simulated device. Thread-safe; shared by every driver object created for it.
class FiscalPrinter : public std::enable_shared_from_this<FiscalPrinter> {
public:
    // journalDir empty: receipts are kept in memory only.
    FiscalPrinter(FiscalPrinterConfig config, std::filesystem::path journalDir);

    // The next call of the method answers this instead of the device.
    void queue(std::string method, Answer answer);
    // The same for GetParameter with one parameter number; taken before queue("GetParameter").
    void queueParameter(std::int32_t number, Answer answer);

    [[nodiscard]] std::int32_t openReceipt() const;
    // The receipts finished or cancelled, the most recent kLogCapacity of them.
    [[nodiscard]] std::vector<Receipt> receipts() const;
    [[nodiscard]] std::filesystem::path journalPath() const;

    // A new driver object, as CoCreateInstance makes one.
    [[nodiscard]] std::shared_ptr<SimObject> connect();

    struct Session;
    [[nodiscard]] Invoked handle(Session& session, std::string_view method, std::uint16_t flags,
                                 std::span<const Variant> args, std::span<const DispId> named);

private:
    Answer defaultAnswer(const Session& session, std::string_view method, std::span<const Variant> args) const;
    std::optional<Answer> scripted(std::string_view method, std::span<const Variant> args);
    [[nodiscard]] bool passes(const Answer& answer) const;
    // The method's work; may replace the answer when the work itself fails.
    void apply(Session& session, std::string_view method, std::span<const Variant> args, Answer& answer);
    [[nodiscard]] bool finish(std::string result);

    mutable std::mutex mu_;
    FiscalPrinterConfig config_;
    std::filesystem::path journalDir_;
    std::map<std::string, std::deque<Answer>, std::less<>> queues_;
    std::map<std::int32_t, std::deque<Answer>> parameterQueues_;
    std::int32_t open_ = 0;
    Receipt current_;
    BoundedLog<Receipt> receipts_;
};

// Registers "POS.SA97" in the stand-in when the configuration says it is
// registered; the device is returned either way.
std::shared_ptr<FiscalPrinter> installFiscalPrinter(AutomationStandin& automation, FiscalPrinterConfig config,
                                                    std::filesystem::path journalDir);

// A terminal with only the fiscal printer, built in a test.
struct FiscalTerminal {
    std::shared_ptr<AutomationStandin> automation;
    std::shared_ptr<FiscalPrinter> printer;
};

class FiscalBuilder {
public:
    FiscalBuilder& unregistered();
    FiscalBuilder& condition(std::int32_t code);
    FiscalBuilder& init(Variant answer);
    FiscalBuilder& result(std::string method, std::int32_t code);
    FiscalBuilder& detail(std::int32_t code);
    FiscalBuilder& errorText(std::int32_t code, Variant text);
    FiscalBuilder& openReceipt(std::int32_t state);
    FiscalBuilder& journal(std::filesystem::path dir);
    FiscalBuilder& answer(std::string method, Answer answer);
    FiscalBuilder& answerParameter(std::int32_t number, Answer answer);

    [[nodiscard]] FiscalTerminal build() const;

private:
    FiscalPrinterConfig config_;
    std::filesystem::path journal_;
    std::vector<std::pair<std::string, Answer>> answers_;
    std::vector<std::pair<std::int32_t, Answer>> parameterAnswers_;
};

}  // namespace platform::standin
