#include "desktop/updater.h"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "ascii/ascii.h"
#include "platform/files.h"

namespace desktop {

namespace {

// The name of a "NAME=value" entry. Windows keeps entries such as "=C:=C:\x"
// whose name begins with "=".
std::string_view entryName(std::string_view entry) {
    const auto equals = entry.find('=', 1);
    return entry.substr(0, equals);
}

// The environment of a moved copy: the running one, with the hand-over
// variable (in whatever letter case it was inherited) set to the old path.
std::vector<std::string> handOverEnvironment(std::vector<std::string> environment, const std::string& oldPath) {
    std::erase_if(environment,
                  [](const std::string& entry) { return ascii::equalIgnoringCase(entryName(entry), kOldExecVariable); });
    environment.push_back(fmt::format("{}={}", kOldExecVariable, oldPath));
    return environment;
}

// A file of the caller's, removed when it goes out of scope.
struct TemporaryFile {
    std::string path;
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path.empty()) (void)platform::removeFile(path);
    }
};

// A download written to a file of its own and held open for this process
// alone until the installation is over: no other program can change the file
// between its signature check and the copy of its bytes into place, so that
// what is installed is what was checked. Closed, then removed.
struct Candidate {
    TemporaryFile owner;
    std::optional<platform::File> file;

    void discard() {
        file.reset();
        if (!owner.path.empty()) (void)platform::removeFile(std::exchange(owner.path, {}));
    }
};

errors::Result<platform::File> createTemporary(const std::string& directory, TemporaryFile& owner) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        const std::string path =
            platform::joinPath(directory, fmt::format("dockhand-update-{:08x}{:08x}.exe", random(), random()));
        auto file = platform::File::open(path, platform::File::Access::scratch, 0600);
        if (file) {
            owner.path = path;
            return file;
        }
        if (attempt == 9) return file;
    }
}

// Writes the download into a candidate in `directory` and checks it there.
errors::Status checkDownload(platform::Process& process, const std::string& directory, std::string_view bytes,
                             Candidate& candidate) {
    const auto reference = process.executablePath();
    if (!reference) return errors::forward(reference);
    auto file = createTemporary(directory, candidate.owner);
    if (!file) return errors::forward(file);
    candidate.file.emplace(std::move(*file));
    if (auto written = candidate.file->write(bytes); !written) return written;
    return process.checkSameSigner(*candidate.file, *reference);
}

// Whether the bytes are those of the executable's file; false also when that
// file cannot be read.
bool sameAsFile(std::string_view bytes, const std::string& path) {
    auto file = platform::File::open(path, platform::File::Access::read);
    if (!file) return false;
    const auto size = file->size();
    if (!size || *size != bytes.size()) return false;
    std::array<char, 64 * 1024> buffer;
    while (!bytes.empty()) {
        const auto n = file->read(buffer);
        if (!n || *n == 0 || *n > bytes.size() || bytes.substr(0, *n) != std::string_view(buffer.data(), *n)) {
            return false;
        }
        bytes.remove_prefix(*n);
    }
    return true;
}

}  // namespace

PeriodicTicker::PeriodicTicker(std::chrono::nanoseconds period, platform::Clock& clock)
    : period_(period), clock_(clock), start_(clock.steadyNow()) {}

void PeriodicTicker::wait() {
    // A period near the clock's limit (the interval option goes up to about
    // 292 years) must not wrap round into the past and tick at once, again
    // and again: the tick is due at the clock's end instead.
    using platform::SteadyTime;
    const SteadyTime due =
        period_ > (SteadyTime::max() - start_) / next_ ? SteadyTime::max() : start_ + next_ * period_;
    const SteadyTime current = clock_.steadyNow();
    if (current < due) {
        clock_.sleepUntil(due);
        ++next_;
        return;
    }
    // The held tick is taken now; the ones missed since are dropped.
    next_ = (current - start_) / period_ + 1;
}

std::string AutoUpdater::defaultLookupEnv(std::string_view name) {
    return platform::environmentVariable(name).value_or("");
}

void AutoUpdater::defaultStartTask(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void AutoUpdater::run(const std::string& installDir) {
    const auto moved = installToLocation(installDir);
    if (moved && *moved) return;
    if (!moved) {
        log->error("failed moving app to install dir, continuing",
                   {{"installDir", installDir}, {"error", moved.error()}});
    }
    if (checkForUpdates() || checkInterval <= std::chrono::nanoseconds::zero()) return;
    // The task may outlive the caller's record (the end of the process does
    // not wait for it): it works on a copy, which is never changed either.
    startTask([self = std::make_shared<AutoUpdater>(*this)] { self->runPeriodicChecks(); });
}

errors::Result<bool> AutoUpdater::installToLocation(const std::string& installDir) {
    if (const std::string old = lookupEnv(kOldExecVariable); !old.empty()) {
        clock->sleepFor(kOldExecRemovalDelay);
        (void)files.remove(old);
    }
    const std::string target = platform::joinPath(installDir, kInstalledName);
    const auto current = process->executablePath();
    if (!current) {
        return errors::fail(errors::Error::wrap("failed to check current executable location", current.error()));
    }
    if (*current == target) return false;

    auto source = platform::File::open(*current, platform::File::Access::read);
    if (!source) return errors::fail(errors::Error::wrap("failed to open source executable", source.error()));
    auto destination = platform::File::open(target, platform::File::Access::write, platform::kExecutableMode);
    if (!destination) {
        return errors::fail(errors::Error::wrap("failed to open destination executable", destination.error()));
    }
    if (auto copied = destination->copyFrom(*source); !copied) {
        return errors::fail(errors::Error::wrap("failed to copy executable bytes", copied.error()));
    }
    if (auto closed = destination->close(); !closed) {
        return errors::fail(errors::Error::wrap("failed to close destination executable", closed.error()));
    }
    (void)source->close();

    releaseResources();
    const auto started = process->start({
        .path = target,
        .arguments = arguments,
        .environment = handOverEnvironment(process->environment(), *current),
        .workingDirectory = process->currentDirectory(),
    });
    if (!started) log->error("failed starting moved app, application will terminate", {{"error", started.error()}});
    exitApp();
    return true;
}

void AutoUpdater::runPeriodicChecks() {
    if (checkInterval <= std::chrono::nanoseconds::zero()) return;
    PeriodicTicker ticker(checkInterval, *clock);
    do {
        ticker.wait();
    } while (!checkForUpdates());
}

bool AutoUpdater::checkForUpdates() {
    const auto release = getReleases(releasesUrl);
    if (!release) {
        log->error("failed to get releases list", {{"url", releasesUrl}, {"error", release.error()}});
        return false;
    }
    if (release->version == version) return false;
    // Found to be the running executable itself: logged once, not fetched
    // again while the list names it.
    if (runningRelease_ == *release) return false;
    return update(*release);
}

std::vector<logging::Field> AutoUpdater::updateFields(const Release& release) const {
    return {{"version", version}, {"new-version", release.version}};
}

bool AutoUpdater::update(const Release& release) {
    const auto fieldsWith = [&](logging::Field extra) {
        auto fields = updateFields(release);
        fields.push_back(std::move(extra));
        return fields;
    };
    log->info("downloading new application", fieldsWith({"url", release.url}));
    auto bytes = downloadApp(release);
    Candidate candidate;
    if (bytes) {
        // A refused download counts as a failed one.
        const std::string directory = tempDirectory.empty() ? platform::tempDirectory() : tempDirectory;
        if (auto accepted = checkDownload(*process, directory, *bytes, candidate); !accepted) {
            bytes = errors::forward(accepted);
        }
    }
    if (!bytes) {
        log->error("failed to download new version", fieldsWith({"error", bytes.error()}));
        return false;
    }
    // A release list whose version differs from the build's own while its
    // file is this very build would otherwise install and restart it again
    // at every check.
    if (const auto running = process->executablePath(); running && sameAsFile(*bytes, *running)) {
        log->warning("new version is identical to the running application, not updating", updateFields(release));
        runningRelease_ = release;
        return false;
    }

    log->info("updating application", updateFields(release));
    auto replaced = replaceExecutable(*process, *bytes, files);
    candidate.discard();
    if (!replaced) {
        log->error("update failed, application will terminate", fieldsWith({"error", replaced.error()}));
        releaseResources();
        exitApp();
        return true;
    }

    log->info("restarting application", updateFields(release));
    // The listeners close before the new process starts, so that it can open the same ports.
    releaseResources();
    const auto path = process->executablePath();
    if (!path) {
        log->error("failed to retrieve current executable location", fieldsWith({"error", path.error()}));
        exitApp();
        return true;
    }
    const auto started = process->start({
        .path = *path,
        .arguments = arguments,
        .environment = process->environment(),
        .workingDirectory = process->currentDirectory(),
    });
    if (!started) log->error("failed to start updated application", fieldsWith({"error", started.error()}));
    exitApp();
    return true;
}

}  // namespace desktop
