#include "desktop/autostart.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/automation.h"
#include "platform/files.h"
#include "platform/ports.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace desktop {

namespace {

errors::Result<std::string> shortcutPath(platform::Shell& shell) {
    auto folder = getStartupDirectory(shell);
    if (!folder) return errors::forward(folder);
    return platform::joinPath(*folder, kShortcutName);
}

// Removes the shortcut when its information can be read; a path that cannot
// be looked at counts as no shortcut.
errors::Status removeIfPresent(const std::string& path) {
    std::error_code ec;
    (void)std::filesystem::status(platform::pathOf(path), ec);
    if (ec) return {};
    return platform::removeFile(path);
}

// Unquoted: an argument holding a blank reaches the next start as two words.
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text += ' ';
        text += arguments[i];
    }
    return text;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The part before the last separator; a root keeps its separator ("/",
// "C:\"), and a bare name lies in ".".
std::string directoryPart(std::string_view path) {
    const auto last = path.find_last_of("/\\");
    if (last == std::string_view::npos) return ".";
    std::string_view dir = path.substr(0, last);
    while (!dir.empty() && isSeparator(dir.back())) dir.remove_suffix(1);
    if (dir.empty() || (dir.size() == 2 && dir[1] == ':')) return std::string(path.substr(0, dir.size() + 1));
    return std::string(dir);
}

errors::Result<std::shared_ptr<platform::Dispatch>> createShortcut(platform::Automation& automation,
                                                                   platform::Dispatch& shell, const std::string& path) {
    const platform::Variant argument[] = {platform::Variant::ofText(path)};
    const auto created = platform::callMethod(automation, shell, "CreateShortcut", argument);
    if (!created) return errors::forward(created);
    auto shortcut = created->asObject();
    if (!shortcut) return errors::fail("CreateShortcut answered no object");
    return shortcut;
}

std::string targetPath(platform::Process& process) {
    if (auto path = process.executablePath()) return std::move(*path);
    return process.commandLineProgram();
}

}  // namespace

errors::Result<std::string> getStartupDirectory(platform::Shell& shell) {
    platform::SpecialFolder folder = shell.startupFolder();
    if (!folder.found) return errors::fail("Could not get folder for startup shortcuts");
    return std::move(folder.path);
}

errors::Status disableAutoStart(platform::Shell& shell) {
    const auto path = shortcutPath(shell);
    if (!path) return errors::forward(path);
    return removeIfPresent(*path);
}

errors::Status enableAutostart(platform::Shell& shell, platform::Automation& automation, platform::Process& process,
                               const std::vector<std::string>& arguments) {
    const auto path = shortcutPath(shell);
    if (!path) return errors::forward(path);
    if (auto removed = removeIfPresent(*path); !removed) return removed;

    // The apartment and its objects belong to this thread; declared in the
    // order obtained, they are released in reverse before the apartment ends.
    const platform::Apartment apartment(automation);
    const auto object = platform::createObject(automation, "WScript.Shell");
    if (!object) return errors::forward(object);
    const auto dispatch = platform::queryDispatch(automation, **object);
    if (!dispatch) return errors::forward(dispatch);
    const auto made = createShortcut(automation, **dispatch, *path);
    if (!made) return errors::forward(made);
    platform::Dispatch& shortcut = **made;

    const std::string target = targetPath(process);
    // The shortcut is best effort: failed puts or a failed Save are not reported.
    (void)platform::putProperty(automation, shortcut, "TargetPath", platform::Variant::ofText(target));
    if (!arguments.empty()) {
        (void)platform::putProperty(automation, shortcut, "Arguments", platform::Variant::ofText(joined(arguments)));
    }
    (void)platform::putProperty(automation, shortcut, "WorkingDirectory",
                                platform::Variant::ofText(directoryPart(target)));
    (void)platform::putProperty(automation, shortcut, "Description", platform::Variant::ofText(kShortcutDescription));
    (void)platform::callMethod(automation, shortcut, "Save");
    return {};
}

errors::Status syncAutostart(const platform::Ports& ports, const std::vector<std::string>& arguments, bool enable) {
    if (!ports.shell) return errors::fail("autostart: no shell port");
    if (!enable) return disableAutoStart(*ports.shell);
    if (!ports.automation || !ports.process) return errors::fail("autostart: no automation or process port");
    return enableAutostart(*ports.shell, *ports.automation, *ports.process, arguments);
}

}  // namespace desktop
