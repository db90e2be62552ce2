#include "app/terminal.h"

#include <fmt/format.h>

#include "app/file_text.h"
#include "json/json.h"
#include "platform/files.h"
#include "platform/linux/automation_standin.h"
#include "platform/linux/fiscal_driver.h"
#include "platform/linux/machine_standin.h"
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

// The PEM texts of the files under "trustedRoots", relative paths taken
// against `folder`: roots that signatures may chain up to besides the system's
// store (a test's own publisher).
errors::Result<std::string> trustedRoots(const json::Value& description, const std::filesystem::path& folder) {
    const json::Value* section = description.kind == json::Kind::object ? member(description, "trustedRoots") : nullptr;
    if (section == nullptr || section->kind == json::Kind::null) return std::string();
    const auto refused = [] { return errors::fail("trustedRoots: an array of file names is needed"); };
    if (section->kind != json::Kind::array) return refused();
    std::string pem;
    for (const json::Value& item : section->items) {
        if (item.kind != json::Kind::string || item.text.empty()) return refused();
        const std::filesystem::path path(item.text);
        const auto text = readWholeFile(path.is_absolute() ? path : folder / path);
        if (!text) return errors::fail(errors::Error::wrap("trustedRoots", text.error()));
        if (platform::standin::countCertificates(*text) == 0) {
            return errors::fail(fmt::format("trustedRoots: no certificate in {}", item.text));
        }
        pem += *text + "\n";
    }
    return pem;
}

// The identifier under "machineGuid", any text (an empty one is the empty
// registry value), or the built-in one.
errors::Result<std::string> machineGuid(const json::Value& description) {
    const json::Value* guid = description.kind == json::Kind::object ? member(description, "machineGuid") : nullptr;
    if (guid == nullptr) return std::string(platform::standin::kBuiltInMachineGuid);
    if (guid->kind != json::Kind::string) return errors::fail("machineGuid: a text is needed");
    return guid->text;
}

// "reading <path>: <reason>".
errors::Error readingFailure(const std::filesystem::path& terminalFile, const errors::Error& reason) {
    return errors::Error::wrap(fmt::format("reading {}", platform::textOf(terminalFile)), reason);
}

// The terminal file's description, a JSON object; the built-in terminal's
// (null) for an empty path.
errors::Result<json::Value> readDescription(const std::filesystem::path& terminalFile) {
    if (terminalFile.empty()) return json::Value{};
    const auto text = readWholeFile(terminalFile);
    if (!text) return errors::forward(text);
    auto description = json::parse(*text);
    if (!description) return errors::fail(readingFailure(terminalFile, description.error()));
    if (description->kind != json::Kind::object) {
        return errors::fail(readingFailure(terminalFile, errors::Error("a JSON object is needed")));
    }
    return description;
}

errors::Result<Terminal> terminalFrom(const json::Value& description, const std::filesystem::path& folder,
                                      const std::filesystem::path& outputDir) {
    namespace standin = platform::standin;
    auto roots = trustedRoots(description, folder);
    if (!roots) return errors::forward(roots);
    // The machine port is made before the terminal (see terminalMachineGuid);
    // the identifier is checked here all the same, so that a bad one stops the start.
    const auto guid = machineGuid(description);
    if (!guid) return errors::forward(guid);
    auto printing = standin::PrintingStandin::fromJson(description, outputDir);
    if (!printing) return errors::forward(printing);
    const json::Value none;
    const json::Value* fiscalSection = description.kind == json::Kind::object ? member(description, "fiscalPrinter") : nullptr;
    auto fiscal = standin::readFiscalPrinterConfig(fiscalSection != nullptr ? *fiscalSection : none);
    if (!fiscal) return errors::forward(fiscal);
    auto automation = std::make_shared<standin::AutomationStandin>();
    // The device and the shell object live on in the automation stand-in's registry.
    (void)standin::installFiscalPrinter(*automation, std::move(*fiscal), outputDir);
    (void)standin::installWScriptShell(*automation);
    const json::Value* instant = description.kind == json::Kind::object ? member(description, "instantWaits") : nullptr;
    if (instant != nullptr && instant->kind != json::Kind::boolean) return errors::fail("instantWaits: true or false is needed");
    auto shell = standin::ShellStandin::inOutputFolder(outputDir);
    if (!shell) return errors::forward(shell);
    return Terminal{
        .printing = std::move(*printing),
        .automation = std::move(automation),
        .shell = std::move(*shell),
        .process = std::make_shared<standin::ProcessStandin>(std::move(*roots)),
        .instantWaits = instant != nullptr && instant->boolean,
    };
}

}  // namespace

std::filesystem::path terminalOutputDir(const std::filesystem::path& terminalFile, const std::filesystem::path& mainDir) {
    return (terminalFile.empty() ? mainDir : terminalFile.parent_path()) / "output";
}

errors::Result<Terminal> composeTerminal(const std::filesystem::path& terminalFile,
                                         const std::filesystem::path& outputDir) {
    const auto description = readDescription(terminalFile);
    if (!description) return errors::forward(description);
    auto ports = terminalFrom(*description, terminalFile.parent_path(), outputDir);
    // The built-in terminal's failures are the program directory's own.
    if (!ports && !terminalFile.empty()) return errors::fail(readingFailure(terminalFile, ports.error()));
    return ports;
}

errors::Result<std::string> terminalMachineGuid(const std::filesystem::path& terminalFile) {
    const auto description = readDescription(terminalFile);
    if (!description) return errors::forward(description);
    auto guid = machineGuid(*description);
    if (!guid) return errors::fail(readingFailure(terminalFile, guid.error()));
    return guid;
}

}  // namespace app
