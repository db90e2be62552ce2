#include "platform/linux/fiscal_driver.h"

#include <mutex>
#include <utility>

namespace platform::standin {

namespace {

// One driver object: its own session (Init) on the shared device.
class DriverObject final : public SimObject {
public:
    explicit DriverObject(std::shared_ptr<FiscalPrinter> printer) : printer_(std::move(printer)) {}

    bool hasMember(std::string_view name) const override { return fiscalSignatures().contains(name); }

    Invoked invoke(std::string_view method, std::uint16_t flags, std::span<const Variant> args,
                   std::span<const DispId> named) override {
        std::lock_guard lock(mu_);
        return printer_->handle(session_, method, flags, args, named);
    }

private:
    std::shared_ptr<FiscalPrinter> printer_;
    std::mutex mu_;
    FiscalPrinter::Session session_;
};

}  // namespace

std::shared_ptr<FiscalPrinter> installFiscalPrinter(AutomationStandin& automation, FiscalPrinterConfig config,
                                                    const std::filesystem::path& journalDir) {
    const bool registered = config.registered;
    auto printer = std::make_shared<FiscalPrinter>(std::move(config),
                                                   journalDir.empty() ? journalDir : journalDir / kFiscalJournal);
    if (registered) {
        automation.registerObject(std::string(kFiscalProgId), kFiscalClsid,
                                  [printer] { return std::make_shared<DriverObject>(printer); });
    }
    return printer;
}

FiscalBuilder& FiscalBuilder::unregistered() {
    config_.registered = false;
    return *this;
}

FiscalBuilder& FiscalBuilder::condition(std::int32_t code) {
    config_.condition = code;
    return *this;
}

FiscalBuilder& FiscalBuilder::init(Variant answer) {
    config_.init = std::move(answer);
    return *this;
}

FiscalBuilder& FiscalBuilder::result(std::string method, std::int32_t code) {
    config_.results[std::move(method)] = code;
    return *this;
}

FiscalBuilder& FiscalBuilder::detail(std::int32_t code) {
    config_.detail = code;
    return *this;
}

FiscalBuilder& FiscalBuilder::errorText(std::int32_t code, Variant text) {
    config_.errorTexts[code] = std::move(text);
    return *this;
}

FiscalBuilder& FiscalBuilder::openReceipt(std::int32_t state) {
    config_.openReceipt = state;
    return *this;
}

FiscalBuilder& FiscalBuilder::journal(std::filesystem::path dir) {
    journal_ = std::move(dir);
    return *this;
}

FiscalBuilder& FiscalBuilder::answer(std::string method, Answer a) {
    answers_.emplace_back(std::move(method), std::move(a));
    return *this;
}

FiscalBuilder& FiscalBuilder::answerParameter(std::int32_t number, Answer a) {
    parameterAnswers_.emplace_back(number, std::move(a));
    return *this;
}

FiscalTerminal FiscalBuilder::build() const {
    FiscalTerminal t;
    t.automation = std::make_shared<AutomationStandin>();
    t.printer = installFiscalPrinter(*t.automation, config_, journal_);
    for (const auto& [method, a] : answers_) t.printer->queue(method, a);
    for (const auto& [number, a] : parameterAnswers_) t.printer->queueParameter(number, a);
    return t;
}

}  // namespace platform::standin
