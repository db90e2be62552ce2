#pragma once

// "POS.SA97", the fiscal receipt printer's automation driver, on the simulated
// terminal: the simulated device (platform/sim/fiscal_device.h) registered in
// the automation stand-in, one driver object per CoCreateInstance, all of
// them on the same device.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/automation.h"
#include "platform/linux/automation_standin.h"
#include "platform/sim/fiscal_device.h"

namespace platform::standin {

// The journal's file name in the terminal's output folder.
inline constexpr std::string_view kFiscalJournal = "fiscal-journal.jsonl";

// Registers "POS.SA97" in the stand-in when the configuration says it is
// registered; the device is returned either way. journalDir empty: receipts
// are kept in memory only.
std::shared_ptr<FiscalPrinter> installFiscalPrinter(AutomationStandin& automation, FiscalPrinterConfig config,
                                                    const std::filesystem::path& journalDir);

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
