// Holds many idle keep-alive connections on the service's plain listener,
// then times requests on one more connection: what an idle connection costs
// the service (memory, threads) and whether the held ones slow the others.
//
//   bench_idle PORT PID [CONNECTIONS] [REQUESTS]
//
// Each held connection makes one request first (GET /check), so that the
// service has taken it in, and then stays open without a byte more.

#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Usage {
    long threads = 0;
    long rssKiB = 0;
};

std::optional<Usage> usageOf(int pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    if (!status) return std::nullopt;
    Usage usage;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) usage.threads = std::strtol(line.c_str() + 8, nullptr, 10);
        if (line.starts_with("VmRSS:")) usage.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return usage;
}

// One request and its answer on an open connection; false when it failed.
bool exchange(tcp::socket& socket, boost::beast::flat_buffer& buffer, const std::string& request) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(request), ec);
    if (ec) return false;
    bhttp::response<bhttp::string_body> answer;
    bhttp::read(socket, buffer, answer, ec);
    return !ec && answer.result_int() < 300;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fmt::print(stderr, "usage: {} PORT PID [CONNECTIONS] [REQUESTS]\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int pid = std::atoi(argv[2]);
    const int wanted = argc > 3 ? std::atoi(argv[3]) : 10000;
    const int timed = argc > 4 ? std::atoi(argv[4]) : 200;

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const tcp::endpoint service(asio::ip::make_address("127.0.0.1"), port);
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    const std::string check = "GET /v1/quelmora-print/check HTTP/1.1\r\n" + host + "\r\n";
    const std::string status = "GET /v1/quelmora-print/status HTTP/1.1\r\n" + host + "\r\n";

    const auto before = usageOf(pid);
    if (!before) {
        fmt::print(stderr, "no process {}\n", pid);
        return 1;
    }
    asio::io_context context;
    std::vector<tcp::socket> held;
    held.reserve(static_cast<std::size_t>(wanted));
    boost::beast::flat_buffer buffer;
    std::string failure;
    while (static_cast<int>(held.size()) < wanted) {
        tcp::socket socket(context);
        boost::system::error_code ec;
        socket.connect(service, ec);
        if (ec) {
            failure = fmt::format("connection {} failed: {}", held.size() + 1, ec.message());
            break;
        }
        if (!exchange(socket, buffer, check)) {
            failure = fmt::format("request on connection {} failed", held.size() + 1);
            break;
        }
        held.push_back(std::move(socket));
    }
    const auto after = usageOf(pid);

    fmt::print("idle connections held: {} of {}{}\n", held.size(), wanted, failure.empty() ? "" : " (" + failure + ")");
    if (!after || ::kill(pid, 0) != 0) {
        fmt::print("service gone after {} connections\n", held.size());
        return 1;
    }
    fmt::print("service threads: {} before, {} with the connections held\n", before->threads, after->threads);
    fmt::print("service memory: {:.1f} MiB before, {:.1f} MiB with the connections held\n", before->rssKiB / 1024.0,
               after->rssKiB / 1024.0);
    if (!held.empty()) {
        fmt::print("memory per idle connection: {:.1f} KiB\n",
                   static_cast<double>(after->rssKiB - before->rssKiB) / static_cast<double>(held.size()));
    }

    tcp::socket probe(context);
    boost::system::error_code ec;
    probe.connect(service, ec);
    if (ec) {
        fmt::print("a further connection fails: {}\n", ec.message());
        return 1;
    }
    std::vector<double> millis;
    for (int i = 0; i < timed; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!exchange(probe, buffer, status)) {
            fmt::print("GET /status failed after {} requests\n", i);
            return 1;
        }
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    fmt::print("GET /status beside them: p50 {:.2f} ms, p99 {:.2f} ms ({} requests)\n", percentile(millis, 0.5),
               percentile(millis, 0.99), timed);
    return 0;
}
