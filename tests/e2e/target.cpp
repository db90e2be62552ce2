#include "e2e/target.h"

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

namespace e2e {

namespace fs = std::filesystem;

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// What Wine needs from the environment scripts/run-windows-tests.sh made:
// the prefix, its home, the private CUPS server, quiet logs, and the locale
// the prefix was made in (its character set is how Wine maps file names).
std::vector<std::string> wineEnvironment() {
    std::vector<std::string> env;
    for (const char* name : {"WINEPREFIX", "HOME", "WINEDEBUG", "WINEDLLOVERRIDES", "CUPS_SERVER", "TZ", "LC_ALL"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

Target readTarget() {
    Target t;
    t.program = DOCKHAND_BINARY;
    const std::string kind = variable("DOCKHAND_E2E_TARGET");
    if (kind.empty() || kind == "linux") return t;
    if (kind != "windows") throw std::runtime_error("DOCKHAND_E2E_TARGET is linux or windows, not " + kind);
    t.kind = TargetKind::windowsExe;
    t.program = variable("DOCKHAND_E2E_EXE");
    if (t.program.empty() || !fs::exists(t.program)) {
        throw std::runtime_error("DOCKHAND_E2E_EXE does not name dockhand.exe: '" + t.program.string() + "'");
    }
    // The Wine server and the prefix's system processes (explorer, services)
    // start with the first Windows program and inherit its streams: started
    // here without any, and kept until the prefix is torn down, they hold no
    // test's pipe open.
    // (A server already running makes `wineserver -p` fail; it stays all the same.)
    (void)runQuietly({"wineserver", "-p"}, wineEnvironment());
    if (runQuietly({"wine", "cmd", "/c", "exit"}, wineEnvironment()) != 0) {
        throw std::runtime_error("the Wine prefix does not start");
    }
    return t;
}

}  // namespace

const Target& target() {
    static const Target t = readTarget();
    return t;
}

std::vector<std::string> Target::command(const fs::path& executable, const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    if (windows()) out.push_back("wine");
    out.push_back(executable.string());
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

std::vector<std::string> Target::environment(const fs::path& appData) const {
    if (windows()) return wineEnvironment();
    return {"AppData=" + appData.string(), "HOME=" + appData.string()};
}

fs::path Target::programDir(const fs::path& appData) const {
    if (!windows()) return appData / "Zentavo";
    static const fs::path dir = unixPath(wineVariable("AppData")) / "Zentavo";
    return dir;
}

void Target::quit(Service& service, int sig) const {
    if (!windows()) {
        service.signal(sig);
        return;
    }
    // Without /f taskkill posts WM_CLOSE to the program's windows: the tray's
    // window ends and the program takes the road of the end of the session.
    // Now and then Wine fails to start taskkill itself ("ShellExecuteEx failed:
    // Internal error"); another try starts it.
    Finished done;
    for (int attempt = 0; attempt < 3 && done.status != 0; ++attempt) {
        done = runWine({"taskkill", "/im", "dockhand.exe"});
    }
    EXPECT_EQ(done.status, 0) << done.out << done.err;
}

void Target::kill() const {
    if (windows()) (void)runWine({"taskkill", "/f", "/im", "dockhand.exe"});
}

Finished runWine(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"wine"};
    command.insert(command.end(), args.begin(), args.end());
    return runCommand(command, wineEnvironment(), 60s);
}

fs::path unixPath(const std::string& windowsPath) {
    const auto done = runWine({"winepath", "-u", windowsPath});
    if (done.status != 0) throw std::runtime_error("winepath -u " + windowsPath + ": " + done.err);
    return withoutLineEnd(done.out);
}

std::string windowsPath(const fs::path& unixPath) {
    const auto done = runWine({"winepath", "-w", unixPath.string()});
    if (done.status != 0) throw std::runtime_error("winepath -w " + unixPath.string() + ": " + done.err);
    return withoutLineEnd(done.out);
}

std::string wineVariable(const std::string& name) {
    const auto done = runWine({"cmd", "/c", "echo %" + name + "%"});
    const std::string value = withoutLineEnd(done.out);
    if (done.status != 0 || value.empty() || value == "%" + name + "%") {
        throw std::runtime_error("no %" + name + "% in the Wine prefix: " + done.err);
    }
    return value;
}

}  // namespace e2e
