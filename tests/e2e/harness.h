#pragma once

// Runs the real service binary and real clients as child processes.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/files.h"

namespace e2e {

using namespace std::chrono_literals;

using support::TempDir;

using support::readFile;
using support::writeFile;

// A loopback port nobody listens on right now.
[[nodiscard]] int freePort();

struct Finished {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a command to its end with the environment given (added to nothing).
[[nodiscard]] Finished runCommand(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                  std::chrono::seconds limit = 30s);

// Runs a command to its end with no input and its output thrown away; its
// exit status. For commands that leave daemons behind, which would hold
// collected streams open.
[[nodiscard]] int runQuietly(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The service binary, running: its standard error stream is collected line by line.
class Service {
public:
    Service(const std::vector<std::string>& args, const std::vector<std::string>& env);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Waits until a log line holding every one of the parts has been written.
    [[nodiscard]] bool waitForLog(const std::vector<std::string>& parts, std::chrono::milliseconds limit = 10s);
    // Waits until the port accepts connections.
    [[nodiscard]] static bool waitForPort(int port, std::chrono::milliseconds limit = 10s);
    // The first log line holding every one of the parts, or nothing.
    [[nodiscard]] std::optional<std::string> logLine(const std::vector<std::string>& parts) const;
    [[nodiscard]] std::string log() const;

    void signal(int sig) const;
    // Waits for the process to end; its status, or nothing when the limit passed.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit = 15s);

private:
    void readLog(int fd);
    bool exited();

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::string log_;
    bool logClosed_ = false;
    std::thread reader_;
};

// Sends bytes on a fresh plain connection to the loopback port and gives
// what comes back until the server closes its side or the bound passes; with
// `halfClose`, the sending side is closed once the bytes are sent.
[[nodiscard]] std::string exchangeRaw(int port, const std::string& bytes, bool halfClose = false,
                                      std::chrono::milliseconds bound = 10s);

// An HTTP exchange through the curl command line tool.
struct Reply {
    int curlStatus = -1;
    unsigned status = 0;
    std::string version;  // of the status line: "HTTP/1.0", "HTTP/1.1", "HTTP/2"
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // curl's own complaint

    // Every value of a header, in order.
    [[nodiscard]] std::vector<std::string> values(const std::string& name) const;
    // The only value, or "" (and a failure when there is more than one).
    [[nodiscard]] std::string header(const std::string& name) const;
};

struct Call {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers = {};     // "Name: value"
    std::optional<std::string> body = {};      // sent as it is
    std::vector<std::string> options = {};     // curl options, e.g. "--http2"
    std::chrono::seconds limit = 30s;          // for the whole exchange
};

[[nodiscard]] Reply curl(const Call& call);

}  // namespace e2e
