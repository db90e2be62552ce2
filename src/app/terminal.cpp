#include "app/terminal.h"

#include <fmt/format.h>

#include "app/file_text.h"
#include "json/json.h"
#include "platform/files.h"
#include "platform/linux/automation_standin.h"
#include "platform/linux/fiscal_driver.h"
#include "platform/linux/printing_standin.h"
#include "platform/linux/process_standin.h"
#include "platform/linux/shell_standin.h"
#include "platform/linux/wscript_standin.h"

namespace app {

namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
    for (const auto& [name, value] : object.members) {
        if (name == key) return &value;
    }
    return nullptr;
}

errors::Result<platform::Ports> portsFrom(const json::Value& description, const std::filesystem::path& outputDir) {
    namespace standin = platform::standin;
    auto printing = standin::PrintingStandin::fromJSON(description, outputDir);
    if (!printing) return errors::fail(printing.error());
    const json::Value none;
    const json::Value* fiscalSection = description.kind == json::Kind::object ? member(description, "fiscalPrinter") : nullptr;
    auto fiscal = standin::readFiscalPrinterConfig(fiscalSection != nullptr ? *fiscalSection : none);
    if (!fiscal) return errors::fail(fiscal.error());
    auto automation = std::make_shared<standin::AutomationStandin>();
    // The device and the shell object live on in the automation stand-in's registry.
    (void)standin::installFiscalPrinter(*automation, std::move(*fiscal), outputDir);
    (void)standin::installWScriptShell(*automation);
    auto shell = standin::ShellStandin::inOutputFolder(outputDir);
    if (!shell) return errors::fail(shell.error());
    platform::Ports ports;
    ports.printing = std::move(*printing);
    ports.automation = std::move(automation);
    ports.shell = std::move(*shell);
    ports.process = std::make_shared<standin::ProcessStandin>();
    return ports;
}

}  // namespace

std::filesystem::path terminalOutputDir(const std::filesystem::path& terminalFile, const std::filesystem::path& mainDir) {
    return (terminalFile.empty() ? mainDir : terminalFile.parent_path()) / "output";
}

errors::Result<platform::Ports> composeTerminal(const std::filesystem::path& terminalFile,
                                                const std::filesystem::path& outputDir) {
    if (terminalFile.empty()) return portsFrom(json::Value{}, outputDir);
    const auto text = readWholeFile(terminalFile);
    if (!text) return errors::fail(text.error());
    const auto wrapped = [&](const errors::Error& e) {
        return errors::fail(errors::Error::wrap(fmt::format("reading {}", platform::textOf(terminalFile)), e));
    };
    const auto description = json::parse(*text);
    if (!description) return wrapped(description.error());
    if (description->kind != json::Kind::object) return wrapped(errors::Error("a JSON object is needed"));
    auto ports = portsFrom(*description, outputDir);
    if (!ports) return wrapped(ports.error());
    return ports;
}

}  // namespace app
