#pragma once

// The simulated terminal's shell: the user's Startup folder is a directory on
// disk, by default "Startup" in the terminal's output folder, where the
// simulated "WScript.Shell" (wscript_standin.h) saves its shortcuts.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include "errors/error.h"
#include "platform/shell.h"

namespace platform::standin {

inline constexpr std::string_view kStartupFolderName = "Startup";

class ShellStandin final : public Shell {
public:
    // The Startup folder at `folder`, as it stands on disk (tests inject their own).
    explicit ShellStandin(std::filesystem::path folder);

    // "Startup" in the output folder, made (parents included) when missing, as
    // every user profile has one. Failure: the directory cannot be made.
    [[nodiscard]] static errors::Result<std::shared_ptr<ShellStandin>> inOutputFolder(
        const std::filesystem::path& outputDir);

    // From now on the lookup fails, as for a user without a Startup folder.
    void makeUnavailable() noexcept { unavailable_ = true; }
    [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

    // Fails like the Windows call: when made unavailable, when the folder is
    // missing (it is looked up without being created) and when its path does
    // not fit the caller's buffer of 260 units.
    SpecialFolder startupFolder() override;

private:
    std::filesystem::path folder_;
    std::atomic<bool> unavailable_{false};
};

}  // namespace platform::standin
