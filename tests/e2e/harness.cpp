#include "e2e/harness.h"
#include "support/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace e2e {

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read;
    Fd write;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read = Fd(fds[0]);
        write = Fd(fds[1]);
    }
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts a child whose standard output and error streams go to the given
// descriptors (-1: /dev/null) and whose input is empty.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The child starts with no signal blocked, whatever this process does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    auto argv = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

std::vector<std::string> baseEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

using support::lower;

std::string trimmed(std::string_view s) { return std::string(support::trim(s)); }

}  // namespace


int freePort() {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

Finished runCommand(const std::vector<std::string>& args, const std::vector<std::string>& env, std::chrono::seconds limit) {
    Pipe out;
    Pipe err;
    const pid_t pid = spawn(args, baseEnvironment(env), out.write.fd, err.write.fd);
    out.write.reset();
    err.write.reset();
    Finished done;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out.read.fd, POLLIN, 0}, {err.read.fd, POLLIN, 0}};
    std::string* sinks[2] = {&done.out, &done.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[8192];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    done.status = statusOf(raw);
    return done;
}

int runQuietly(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const pid_t pid = spawn(args, baseEnvironment(env), -1, -1);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return statusOf(raw);
}

Service::Service(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Pipe err;
    pid_ = spawn(args, baseEnvironment(env), -1, err.write.fd);
    err.write.reset();
    reader_ = std::thread([this, fd = std::move(err.read)]() mutable { readLog(fd.fd); });
}

Service::~Service() {
    if (!exited()) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    if (reader_.joinable()) reader_.join();
}

void Service::readLog(int fd) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mu_);
        if (n <= 0) {
            logClosed_ = true;
            changed_.notify_all();
            return;
        }
        log_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

std::optional<std::string> Service::logLine(const std::vector<std::string>& parts) const {
    std::lock_guard lock(mu_);
    std::istringstream lines(log_);
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) return line;
    }
    return std::nullopt;
}

bool Service::waitForLog(const std::vector<std::string>& parts, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
        lock.unlock();
        const bool found = logLine(parts).has_value();
        lock.lock();
        if (found) return true;
        if (logClosed_) return false;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return logLine(parts).has_value();
        }
    }
}

std::string exchangeRaw(int port, const std::string& bytes, bool halfClose, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return {};
    if (halfClose) ::shutdown(s.fd, SHUT_WR);
    std::string received;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{s.fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return received;
        char buffer[8192];
        const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
        if (n <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

bool Service::waitForPort(int port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = 1ms;
    while (std::chrono::steady_clock::now() < deadline) {
        Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
        // The listener binds a moment after it is logged as starting.
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return false;
}

std::string Service::log() const {
    std::lock_guard lock(mu_);
    return log_;
}

void Service::signal(int sig) const { ::kill(pid_, sig); }

bool Service::exited() {
    if (status_) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = statusOf(raw);
        return true;
    }
    return false;
}

std::optional<int> Service::wait(std::chrono::milliseconds limit) {
    // The log stream closes when the process ends.
    {
        std::unique_lock lock(mu_);
        if (!changed_.wait_for(lock, limit, [this] { return logClosed_; })) return std::nullopt;
    }
    if (!status_) {
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        status_ = statusOf(raw);
    }
    return status_;
}

std::vector<std::string> Reply::values(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [it, end] = headers.equal_range(lower(name)); it != end; ++it) out.push_back(it->second);
    return out;
}

std::string Reply::header(const std::string& name) const {
    const auto all = values(name);
    EXPECT_LE(all.size(), 1u) << "header " << name << " more than once";
    return all.empty() ? "" : all.front();
}

Reply curl(const Call& call) {
    const TempDir dir;
    const auto headerFile = dir.path() / "headers";
    const auto bodyFile = dir.path() / "body";
    std::vector<std::string> args = {"curl",           "--silent",      "--show-error",
                                     "--max-time",     std::to_string(call.limit.count()),
                                     "--path-as-is",   "--header",      "Expect:",
                                     "--dump-header",  headerFile.string(),
                                     "--output",       bodyFile.string()};
    if (call.method == "HEAD") {
        args.push_back("--head");
    } else {
        args.insert(args.end(), {"--request", call.method});
    }
    for (const auto& h : call.headers) args.insert(args.end(), {"--header", h});
    if (call.body) {
        const auto dataFile = dir.path() / "data";
        writeFile(dataFile, *call.body);
        args.insert(args.end(), {"--data-binary", "@" + dataFile.string()});
    }
    args.insert(args.end(), call.options.begin(), call.options.end());
    args.push_back(call.url);
    // curl gives up first, so that its own complaint is what the reply carries.
    const Finished done = runCommand(args, {}, call.limit + 5s);

    Reply reply;
    reply.curlStatus = done.status;
    reply.error = done.err;
    reply.body = readFile(bodyFile);
    // The last header block is the final answer.
    std::istringstream lines(readFile(headerFile));
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        if (line.starts_with("HTTP/")) {
            reply.headers.clear();
            std::istringstream status(line);
            status >> reply.version >> reply.status;
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        reply.headers.emplace(lower(line.substr(0, colon)), trimmed(std::string_view(line).substr(colon + 1)));
    }
    return reply;
}

}  // namespace e2e
