// The updater against a process port of the test's own: a fake running
// executable in a temporary directory, so that no test touches its own binary.

#include "desktop/updater.h"
#include "support/temp_dir.h"
#include "support/files.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBuild = "0123456789abcdef0123456789abcdef01234567";

using support::writeFile;


// Every file of a directory with its content.
std::vector<std::pair<std::string, std::string>> listing(const std::string& directory) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        files.emplace_back(entry.path().filename().string(),
                           entry.is_directory() ? "<dir>" : support::readExisting(entry.path().string()).value_or("?"));
    }
    std::ranges::sort(files);
    return files;
}

// Whether this process has the file open (one of its descriptors names it).
bool heldOpen(const std::string& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == path) return true;
    }
    return false;
}

class FakeProcess final : public platform::Process {
public:
    explicit FakeProcess(std::vector<std::string>& events) : events_(events) {}

    std::string executable;
    // executablePath fails from this call on (1 is the first); 0: never.
    int executableFailsFrom = 0;
    int executableCalls = 0;
    std::vector<std::string> environmentEntries = {"PATH=/usr/bin", "LANG=C"};
    std::string workingDirectory = "/srv/work";
    errors::Status startAnswer;
    std::vector<Start> starts;
    std::vector<std::string> hidden;
    errors::Status signerAnswer;
    struct SignerCheck {
        std::string candidate;
        std::string candidateBytes;
        std::string reference;
        bool candidateHeld;  // open in this process at the time of the check
    };
    std::vector<SignerCheck> signerChecks;

    errors::Result<std::string> executablePath() override {
        ++executableCalls;
        if (executableFailsFrom != 0 && executableCalls >= executableFailsFrom) {
            return errors::fail("readlink /proc/self/exe: No such file or directory");
        }
        return executable;
    }
    std::string commandLineProgram() override { return executable; }
    errors::Status start(const Start& start) override {
        events_.push_back("start");
        starts.push_back(start);
        return startAnswer;
    }
    std::vector<std::string> environment() override { return environmentEntries; }
    std::string currentDirectory() override { return workingDirectory; }
    errors::Status setHidden(const std::string& path) override {
        hidden.push_back(path);
        return {};
    }
    errors::Status checkSameSigner(platform::File& candidate, const std::string& reference) override {
        signerChecks.push_back({candidate.name(), support::readExisting(candidate.name()).value_or("<missing>"),
                                reference, heldOpen(candidate.name())});
        return signerAnswer;
    }

private:
    std::vector<std::string>& events_;
};

// Each entry as "level message name=value ..." with the fields in name order.
class EntryRecorder final : public logging::Hook {
public:
    std::vector<std::string> entries;
    std::vector<logging::Level> levels() const override {
        return {logging::Level::panic, logging::Level::fatal, logging::Level::error, logging::Level::warning,
                logging::Level::info};
    }
    errors::Status fire(const logging::Entry& entry) override {
        std::string line = std::string(logging::levelName(entry.level)) + " " + entry.message;
        for (const auto* field : logging::sortedFields(entry.fields)) {
            line += " " + field->name + "=" + logging::valueText(field->value);
        }
        entries.push_back(std::move(line));
        return {};
    }
};

class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest() {
        root = dir.path().string();
        installDir = root + "/program";
        fs::create_directory(installDir);
        fs::create_directory(root + "/tmp");
        logger.addHook(recorder);

        process->executable = installDir + "/dockhand.exe";
        writeFile(process->executable, "previous executable");

        updater.releasesUrl = "https://releases.example/qm-print/releases.json";
        updater.checkInterval = 1h;
        updater.releaseResources = [this] { events.push_back("releaseResources"); };
        updater.exitApp = [this] { events.push_back("exitApp"); };
        updater.process = process;
        updater.arguments = {"--port", "8080", "two words"};
        updater.version = kBuild;
        updater.log = &logger;
        updater.getReleases = [this](const std::string& url) -> errors::Result<desktop::Release> {
            events.push_back("getReleases " + url);
            return release;
        };
        updater.downloadApp = [this](const desktop::Release& r) -> errors::Result<std::string> {
            events.push_back("downloadApp " + r.url);
            return download;
        };
        updater.lookupEnv = [this](std::string_view name) -> std::string {
            return name == "DOCKHAND_OLD_EXEC" ? oldExec : "";
        };
        clock->onPause = [this](std::chrono::nanoseconds d) {
            events.push_back("sleep " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms");
        };
        clock->onWait = [](platform::SteadyTime) { FAIL() << "unexpected wait"; };
        updater.clock = clock;
        updater.startTask = [this](std::function<void()> task) {
            events.push_back("startTask");
            tasks.push_back(std::move(task));
        };
        updater.tempDirectory = root + "/tmp";
    }

    support::TempDir dir{"updater"};
    std::string root;
    std::string installDir;
    std::vector<std::string> events;
    std::shared_ptr<support::FakeClock> clock = std::make_shared<support::FakeClock>();
    std::shared_ptr<EntryRecorder> recorder = std::make_shared<EntryRecorder>();
    logging::Logger logger{[](std::string_view) {}, [](int) {}};
    std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>(events);
    desktop::AutoUpdater updater;
    std::vector<std::function<void()>> tasks;

    errors::Result<desktop::Release> release =
        desktop::Release{"windows", "amd64", "https://releases.example/dockhand.exe", kBuild};
    errors::Result<std::string> download = std::string("new executable");
    std::string oldExec;

    [[nodiscard]] std::vector<std::string>& entries() const { return recorder->entries; }
};

// Installation into the program directory.

TEST_F(UpdaterTest, RunningFromTheInstalledFileGoesStraightToTheCheck) {
    updater.run(installDir);
    EXPECT_EQ(events, (std::vector<std::string>{"getReleases " + updater.releasesUrl, "startTask"}));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(listing(installDir), (decltype(listing(installDir)){{"dockhand.exe", "previous executable"}}));
}

TEST_F(UpdaterTest, InstallDirIsCleanedBeforeTheComparison) {
    for (const std::string& dir : {installDir + "/", installDir + "//", installDir + "/./", installDir + "/x/.."}) {
        SCOPED_TRACE(dir);
        const auto moved = updater.installToLocation(dir);
        ASSERT_TRUE(moved) << moved.error().text();
        EXPECT_FALSE(*moved);
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(UpdaterTest, HandOverVariableNamesTheFileToRemoveAfterOneSecond) {
    const std::string previous = root + "/Downloads/dockhand-setup.exe";
    struct Case {
        const char* name;
        bool exists;
    };
    for (const Case c : {Case{"file left by the process that moved", true}, Case{"file already gone", false}}) {
        SCOPED_TRACE(c.name);
        events.clear();
        fs::create_directories(root + "/Downloads");
        if (c.exists) writeFile(previous, "mover");
        oldExec = previous;
        // The file is still there while the program waits.
        clock->onPause = [&](std::chrono::nanoseconds d) {
            events.push_back(std::string("sleep ") + (d == 1s ? "1s" : "?") +
                             (fs::exists(previous) ? " file present" : " file absent"));
        };
        const auto moved = updater.installToLocation(installDir);
        ASSERT_TRUE(moved) << moved.error().text();
        EXPECT_FALSE(*moved);
        EXPECT_EQ(events, (std::vector<std::string>{c.exists ? "sleep 1s file present" : "sleep 1s file absent"}));
        EXPECT_FALSE(fs::exists(previous));
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(UpdaterTest, MoveCopiesOverAnOlderInstallAndHandsOver) {
    process->executable = root + "/Downloads/dockhand-setup.exe";
    fs::create_directories(root + "/Downloads");
    writeFile(process->executable, "running executable");
    writeFile(installDir + "/dockhand.exe", "an older and much longer executable than the running one");
    // An inherited hand-over entry in another letter case gives way.
    process->environmentEntries = {"PATH=/usr/bin", "Dockhand_Old_Exec=/stale", "LANG=C"};

    updater.run(installDir);

    EXPECT_EQ(events, (std::vector<std::string>{"releaseResources", "start", "exitApp"}));
    EXPECT_EQ(support::readExisting(installDir + "/dockhand.exe"), "running executable");
    EXPECT_EQ(support::readExisting(process->executable), "running executable");
    ASSERT_EQ(process->starts.size(), 1u);
    const auto& start = process->starts[0];
    EXPECT_EQ(start.path, installDir + "/dockhand.exe");
    EXPECT_EQ(start.arguments, updater.arguments);
    EXPECT_EQ(start.environment,
              (std::vector<std::string>{"PATH=/usr/bin", "LANG=C", "DOCKHAND_OLD_EXEC=" + process->executable}));
    EXPECT_EQ(start.workingDirectory, "/srv/work");
    EXPECT_TRUE(entries().empty());
}

TEST_F(UpdaterTest, NewInstallGetsMode0755) {
    process->executable = root + "/setup.exe";
    writeFile(process->executable, "running executable");
    fs::remove(installDir + "/dockhand.exe");
    const mode_t previousMask = umask(022);
    const auto moved = updater.installToLocation(installDir);
    umask(previousMask);
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_TRUE(*moved);
    struct stat info {};
    ASSERT_EQ(stat((installDir + "/dockhand.exe").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(UpdaterTest, MovedCopyThatCannotStartStillStopsTheProgram) {
    process->executable = root + "/setup.exe";
    writeFile(process->executable, "running executable");
    process->startAnswer = errors::fail("fork/exec " + installDir + "/dockhand.exe: Permission denied");

    updater.run(installDir);

    EXPECT_EQ(events, (std::vector<std::string>{"releaseResources", "start", "exitApp"}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"error failed starting moved app, application will terminate "
                                                   "error=fork/exec " +
                                                   installDir + "/dockhand.exe: Permission denied"}));
}

TEST_F(UpdaterTest, FailedMoveIsLoggedAndTheCheckFollows) {
    const std::string source = root + "/setup.exe";
    const std::string target = installDir + "/dockhand.exe";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string installDir;
        std::string error;
    };
    const Case cases[] = {
        {"executable path unknown", [&] { process->executableFailsFrom = 1; }, installDir,
         "failed to check current executable location: readlink /proc/self/exe: No such file or directory"},
        {"source missing", [] {}, installDir,
         "failed to open source executable: open " + source + ": No such file or directory"},
        {"program directory missing", [&] { writeFile(source, "running"); }, root + "/missing",
         "failed to open destination executable: open " + root + "/missing/dockhand.exe: No such file or directory"},
        {"source unreadable", [&] { fs::create_directory(source); }, installDir,
         "failed to copy executable bytes: read " + source + ": Is a directory"},
        {"target full",
         [&] {
             writeFile(source, "running");
             fs::remove(target);
             fs::create_symlink("/dev/full", target);
         },
         installDir, "failed to copy executable bytes: write " + target + ": No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        entries().clear();
        process->executable = source;
        process->executableFailsFrom = 0;
        process->executableCalls = 0;
        fs::remove_all(source);
        c.arrange();

        updater.run(c.installDir);

        EXPECT_EQ(entries(), (std::vector<std::string>{"error failed moving app to install dir, continuing error=" +
                                                       c.error + " installDir=" + c.installDir}));
        EXPECT_EQ(events, (std::vector<std::string>{"getReleases " + updater.releasesUrl, "startTask"}));
    }
}

TEST_F(UpdaterTest, MoveErrorKeepsTheSystemErrorAsItsCause) {
    process->executable = root + "/setup.exe";
    const auto moved = updater.installToLocation(installDir);
    ASSERT_FALSE(moved);
    ASSERT_TRUE(moved.error().cause());
    EXPECT_EQ(moved.error().cause()->text(), "open " + process->executable + ": No such file or directory");
}

// The first check and the periodic task.

TEST_F(UpdaterTest, PeriodicTaskFollowsTheFirstCheckOnlyWhenItCarriesOn) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds interval;
        bool listReachable;
        bool updates;  // the first check reaches a replacement
        bool periodic;
    };
    const Case cases[] = {
        {"no update", 1h, true, false, true},           {"list unreachable", 1h, false, false, true},
        {"interval 0", 0ns, true, false, false},        {"interval 0, list unreachable", 0ns, false, false, false},
        {"interval negative", -1s, true, false, false}, {"update reached the replacement", 1h, true, true, false},
        {"interval 0, update", 0ns, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        tasks.clear();
        updater.checkInterval = c.interval;
        release = desktop::Release{"windows", "amd64", "https://releases.example/dockhand.exe", kBuild};
        if (!c.listReachable) release = errors::fail("unreachable");
        if (c.updates) release->version = "new";
        // The path lookups of the move and the signature check succeed, the
        // later ones fail: the replacement then fails, which ends the program
        // as surely as a success.
        process->executableFailsFrom = c.updates ? 3 : 0;
        process->executableCalls = 0;

        updater.run(installDir);

        EXPECT_EQ(std::ranges::count(events, "startTask"), c.periodic ? 1 : 0);
        EXPECT_EQ(std::ranges::count(events, "getReleases " + updater.releasesUrl), 1);
    }
}

TEST_F(UpdaterTest, PeriodicChecksFollowTheTicksAndHoldOneMissedTick) {
    // Every wait ends later than it began.
    clock->onWait = [&](platform::SteadyTime until) { ASSERT_GT(until, clock->steadyNow()); };
    updater.checkInterval = 10ms;
    // How long each check lasts; the last one finds an update whose replacement fails.
    const std::vector<std::chrono::milliseconds> durations = {0ms, 25ms, 0ms, 3ms, 0ms};
    std::vector<long> checkTimes;
    updater.getReleases = [&](const std::string&) -> errors::Result<desktop::Release> {
        checkTimes.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->steadyNow().time_since_epoch()).count()));
        const auto index = checkTimes.size() - 1;
        clock->advance(durations[index]);
        if (index + 1 < durations.size()) return errors::fail("unreachable");
        return desktop::Release{"windows", "amd64", "https://releases.example/dockhand.exe", "new"};
    };
    process->executableFailsFrom = 2;

    updater.runPeriodicChecks();

    // First tick one period after the start; the check of 25 ms misses the
    // ticks at 20 and 30: one is held and taken at once, the other dropped.
    EXPECT_EQ(checkTimes, (std::vector<long>{10, 20, 45, 50, 60}));
}

TEST_F(UpdaterTest, FirstTickComesOnePeriodAfterTheStartEvenForTheLongestPeriod) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds start;
        std::chrono::nanoseconds period;
        platform::SteadyTime due;
    };
    const Case cases[] = {
        {"one hour", 5h, 1h, platform::SteadyTime(6h)},
        // The longest interval the option takes would pass the clock's end: the tick waits for that end.
        {"longest interval", 5h, std::chrono::nanoseconds::max(), platform::SteadyTime::max()},
        {"interval that just fits", 5h, std::chrono::nanoseconds::max() - 5h, platform::SteadyTime::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<support::FakeClock>(platform::SteadyTime(c.start));
        std::vector<platform::SteadyTime> checks;
        updater.clock = clock;
        updater.checkInterval = c.period;
        // The first check finds an update whose replacement fails: the task ends.
        updater.getReleases = [&](const std::string&) -> errors::Result<desktop::Release> {
            checks.push_back(clock->steadyNow());
            return desktop::Release{"windows", "amd64", "https://releases.example/dockhand.exe", "new"};
        };
        process->executableCalls = 0;
        process->executableFailsFrom = 2;

        updater.runPeriodicChecks();

        EXPECT_EQ(clock->waits(), std::vector<platform::SteadyTime>{c.due});
        EXPECT_EQ(checks, std::vector<platform::SteadyTime>{c.due});
    }
}

TEST_F(UpdaterTest, TaskStartedByRunChecksPeriodically) {
    clock->onWait = nullptr;
    updater.checkInterval = 10ms;
    updater.run(installDir);
    ASSERT_EQ(tasks.size(), 1u);
    // The next check finds an update, whose replacement fails: the task ends.
    release->version = "new";
    process->executableFailsFrom = process->executableCalls + 2;
    events.clear();
    tasks[0]();
    EXPECT_EQ(clock->steadyNow(), platform::SteadyTime(10ms));
    EXPECT_EQ(events, (std::vector<std::string>{"getReleases " + updater.releasesUrl,
                                                "downloadApp https://releases.example/dockhand.exe", "releaseResources",
                                                "exitApp"}));
}

// The release check.

TEST_F(UpdaterTest, SameVersionIsLeftAlone) {
    EXPECT_FALSE(updater.checkForUpdates());
    EXPECT_EQ(events, (std::vector<std::string>{"getReleases " + updater.releasesUrl}));
    EXPECT_TRUE(entries().empty());
}

TEST_F(UpdaterTest, ReleaseListFailureIsOneEntry) {
    for (const std::string error :
         {"Get \"https://releases.example/qm-print/releases.json\": Could not resolve host: releases.example",
          "missing release data for current architecture and operating system"}) {
        SCOPED_TRACE(error);
        entries().clear();
        release = errors::fail(error);
        EXPECT_FALSE(updater.checkForUpdates());
        EXPECT_EQ(entries(), (std::vector<std::string>{"error failed to get releases list error=" + error +
                                                       " url=" + updater.releasesUrl}));
    }
}

TEST_F(UpdaterTest, RefusedOrFailedDownloadChangesNothing) {
    const std::string exeName = process->executable;
    struct Case {
        const char* name;
        errors::Result<std::string> download;
        errors::Status signer;
        std::string error;
    };
    const Case cases[] = {
        {"not 200",
         errors::fail("got non OK HTTP response 404 (404 Not Found)"),
         {},
         "got non OK HTTP response 404 (404 Not Found)"},
        {"unsigned", std::string("new executable"), errors::fail("not signed: x"), "not signed: x"},
        {"other publisher", std::string("new executable"),
         errors::fail("signed by another publisher: CN=A, expected CN=B"),
         "signed by another publisher: CN=A, expected CN=B"},
        {"running executable unsigned", std::string("new executable"),
         errors::fail("running executable: not signed: " + exeName), "running executable: not signed: " + exeName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        entries().clear();
        events.clear();
        release->version = "";
        download = c.download;
        process->signerAnswer = c.signer;

        EXPECT_FALSE(updater.checkForUpdates());

        EXPECT_EQ(entries(),
                  (std::vector<std::string>{
                      "info downloading new application new-version= url=https://releases.example/dockhand.exe "
                      "version=" +
                          kBuild,
                      "error failed to download new version error=" + c.error + " new-version= version=" + kBuild}));
        EXPECT_EQ(listing(installDir), (decltype(listing(installDir)){{"dockhand.exe", "previous executable"}}));
        EXPECT_TRUE(listing(root + "/tmp").empty());
        EXPECT_EQ(std::ranges::count(events, "releaseResources") + std::ranges::count(events, "exitApp"), 0);
    }
}

TEST_F(UpdaterTest, DownloadIsCheckedAndInstalledFromOneHeldFile) {
    release->version = "new";
    // The candidate is still open in this process when its bytes are put in place.
    std::vector<bool> heldAtRenames;
    updater.files.rename = [&](const std::string& from, const std::string& to) {
        heldAtRenames.push_back(process->signerChecks.size() == 1 && heldOpen(process->signerChecks[0].candidate));
        return platform::renameFile(from, to);
    };

    EXPECT_TRUE(updater.checkForUpdates());

    ASSERT_EQ(process->signerChecks.size(), 1u);
    const auto& check = process->signerChecks[0];
    EXPECT_EQ(fs::path(check.candidate).parent_path(), root + "/tmp");
    EXPECT_EQ(check.candidateBytes, "new executable");
    EXPECT_EQ(check.reference, process->executable);
    EXPECT_TRUE(check.candidateHeld);
    EXPECT_EQ(heldAtRenames, (std::vector<bool>{true, true}));
    EXPECT_FALSE(heldOpen(check.candidate));
    EXPECT_TRUE(listing(root + "/tmp").empty());
    EXPECT_EQ(support::readExisting(process->executable), "new executable");
}

TEST_F(UpdaterTest, ReleaseThatIsTheRunningExecutableIsLoggedOnceAndNotInstalled) {
    // The list names another version, but its file is this very build.
    release->version = "fedcba9876543210fedcba9876543210fedcba98";
    download = std::string("previous executable");
    const std::string fields = " new-version=" + release->version + " version=" + kBuild;

    EXPECT_FALSE(updater.checkForUpdates());
    EXPECT_FALSE(updater.checkForUpdates());

    EXPECT_EQ(entries(), (std::vector<std::string>{
                             "info downloading new application new-version=" + release->version +
                                 " url=https://releases.example/dockhand.exe version=" + kBuild,
                             "warning new version is identical to the running application, not updating" + fields}));
    EXPECT_EQ(events, (std::vector<std::string>{"getReleases " + updater.releasesUrl,
                                                "downloadApp https://releases.example/dockhand.exe",
                                                "getReleases " + updater.releasesUrl}));
    EXPECT_EQ(listing(installDir), (decltype(listing(installDir)){{"dockhand.exe", "previous executable"}}));
    EXPECT_TRUE(listing(root + "/tmp").empty());

    // Once the list names another file, it is fetched; bytes of the same
    // length that differ are a new executable.
    release->url = "https://releases.example/dockhand-fixed.exe";
    download = std::string("previous executablE");
    EXPECT_TRUE(updater.checkForUpdates());
    EXPECT_EQ(support::readExisting(process->executable), "previous executablE");
}

TEST_F(UpdaterTest, AnyOtherVersionIsInstalledAndRestarted) {
    for (const std::string& version : {std::string("fedcba9876543210fedcba9876543210fedcba98"), std::string(""),
                                       std::string("0123456789ABCDEF0123456789ABCDEF01234567"), kBuild + " "}) {
        SCOPED_TRACE(version);
        entries().clear();
        events.clear();
        process->starts.clear();
        process->hidden.clear();
        release->version = version;
        writeFile(process->executable, "previous executable");
        // Left by an earlier replacement, and still in use: its removal fails.
        writeFile(installDir + "/.dockhand.exe.old", "executable before the previous one");
        std::vector<std::string> fileOps;
        updater.files.rename = [&](const std::string& from, const std::string& to) {
            fileOps.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
            return platform::renameFile(from, to);
        };
        updater.files.remove = [&](const std::string& path) -> errors::Status {
            const auto name = fs::path(path).filename().string();
            fileOps.push_back("remove " + name);
            if (std::ranges::count(fileOps, "remove " + name) == 2) {
                return errors::fail("remove " + path + ": Access is denied.");
            }
            return platform::removeFile(path);
        };

        EXPECT_TRUE(updater.checkForUpdates());

        EXPECT_EQ(fileOps,
                  (std::vector<std::string>{"remove .dockhand.exe.old", "rename dockhand.exe .dockhand.exe.old",
                                            "rename .dockhand.exe.new dockhand.exe", "remove .dockhand.exe.old"}));
        EXPECT_EQ(listing(installDir), (decltype(listing(installDir)){{".dockhand.exe.old", "previous executable"},
                                                                      {"dockhand.exe", "new executable"}}));
        EXPECT_EQ(process->hidden, (std::vector<std::string>{installDir + "/.dockhand.exe.old"}));
        const std::string fields = " new-version=" + version + " version=" + kBuild;
        EXPECT_EQ(entries(), (std::vector<std::string>{
                                 "info downloading new application new-version=" + version +
                                     " url=https://releases.example/dockhand.exe version=" + kBuild,
                                 "info updating application" + fields, "info restarting application" + fields}));
        EXPECT_EQ(events, (std::vector<std::string>{"getReleases " + updater.releasesUrl,
                                                    "downloadApp https://releases.example/dockhand.exe",
                                                    "releaseResources", "start", "exitApp"}));
        ASSERT_EQ(process->starts.size(), 1u);
        EXPECT_EQ(process->starts[0].path, process->executable);
        EXPECT_EQ(process->starts[0].arguments, updater.arguments);
        EXPECT_EQ(process->starts[0].environment, process->environmentEntries);
        EXPECT_EQ(process->starts[0].workingDirectory, "/srv/work");
    }
}

TEST_F(UpdaterTest, ReplacementRemovesThePreviousExecutableWhereItCan) {
    release->version = "new";
    const mode_t previousMask = umask(022);
    EXPECT_TRUE(updater.checkForUpdates());
    umask(previousMask);
    EXPECT_EQ(listing(installDir), (decltype(listing(installDir)){{"dockhand.exe", "new executable"}}));
    EXPECT_TRUE(process->hidden.empty());
    struct stat info {};
    ASSERT_EQ(stat(process->executable.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(UpdaterTest, FailuresFromTheReplacementOnStopTheProgram) {
    const std::string exe = installDir + "/dockhand.exe";
    const std::string fields = " new-version=new version=" + kBuild;
    // Renames of the files that `fails` picks are refused, as Windows refuses them for a file in use.
    const auto renamesFail = [&](std::function<bool(const std::string& from)> fails) {
        updater.files.rename = [fails](const std::string& from, const std::string& to) -> errors::Status {
            if (fails(from)) return errors::fail("rename " + from + " " + to + ": Access is denied.");
            return platform::renameFile(from, to);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> lastEntries;  // after "updating application"
        std::vector<std::string> events;       // after the download
        std::vector<std::pair<std::string, std::string>> files;
    };
    const Case cases[] = {
        {"executable cannot be moved aside",
         [&] { fs::create_directories(installDir + "/.dockhand.exe.old/in-use"); },
         {"error update failed, application will terminate error=rename " + exe + " " + installDir +
          "/.dockhand.exe.old: Is a directory" + fields},
         {"releaseResources", "exitApp"},
         {{".dockhand.exe.new", "new executable"},
          {".dockhand.exe.old", "<dir>"},
          {"dockhand.exe", "previous executable"}}},
        {"new file cannot be written",
         [&] { fs::create_directory(installDir + "/.dockhand.exe.new"); },
         {"error update failed, application will terminate error=open " + installDir +
          "/.dockhand.exe.new: Is a directory" + fields},
         {"releaseResources", "exitApp"},
         {{".dockhand.exe.new", "<dir>"}, {"dockhand.exe", "previous executable"}}},
        {"new file cannot take the executable's name, rolled back",
         [&] { renamesFail([](const std::string& from) { return from.ends_with(".new"); }); },
         {"error update failed, application will terminate error=rename " + installDir + "/.dockhand.exe.new " + exe +
          ": Access is denied." + fields},
         {"releaseResources", "exitApp"},
         {{".dockhand.exe.new", "new executable"}, {"dockhand.exe", "previous executable"}}},
        {"roll-back fails as well",
         [&] { renamesFail([&](const std::string& from) { return from != exe; }); },
         {"error update failed, application will terminate error=rename " + installDir + "/.dockhand.exe.new " + exe +
          ": Access is denied." + fields},
         {"releaseResources", "exitApp"},
         {{".dockhand.exe.new", "new executable"}, {".dockhand.exe.old", "previous executable"}}},
        {"executable path gone after the replacement",
         [&] { process->executableFailsFrom = 4; },
         {"info restarting application" + fields,
          "error failed to retrieve current executable location error=readlink /proc/self/exe: No such file or "
          "directory" +
              fields},
         {"releaseResources", "exitApp"},
         {{"dockhand.exe", "new executable"}}},
        {"new executable cannot be started",
         [&] { process->startAnswer = errors::fail("fork/exec " + exe + ": Exec format error"); },
         {"info restarting application" + fields,
          "error failed to start updated application error=fork/exec " + exe + ": Exec format error" + fields},
         {"releaseResources", "start", "exitApp"},
         {{"dockhand.exe", "new executable"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(installDir);
        fs::create_directory(installDir);
        writeFile(exe, "previous executable");
        entries().clear();
        events.clear();
        process->executableFailsFrom = 0;
        process->executableCalls = 0;
        process->startAnswer = {};
        updater.files = {};
        release->version = "new";
        c.arrange();

        EXPECT_TRUE(updater.checkForUpdates());

        std::vector<std::string> expectedEntries = {
            "info downloading new application new-version=new url=https://releases.example/dockhand.exe version=" +
                kBuild,
            "info updating application" + fields};
        expectedEntries.insert(expectedEntries.end(), c.lastEntries.begin(), c.lastEntries.end());
        EXPECT_EQ(entries(), expectedEntries);
        std::vector<std::string> expectedEvents = {"getReleases " + updater.releasesUrl,
                                                   "downloadApp https://releases.example/dockhand.exe"};
        expectedEvents.insert(expectedEvents.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(events, expectedEvents);
        EXPECT_EQ(listing(installDir), c.files);
    }
}

}  // namespace
