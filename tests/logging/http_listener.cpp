#include "logging/http_listener.h"
#include "support/text.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <iterator>

namespace testing_http {

namespace {

using support::lower;

std::string trim(std::string_view s) { return std::string(support::trim(s)); }

}  // namespace

namespace asio = boost::asio;
using asio::ip::tcp;

struct Listener::Net {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket peer{io};
};

std::string Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (k == name) return v;
    }
    return "";
}

bool Request::hasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

Listener::Listener(int status) : status_(status), net_(std::make_unique<Net>()) {
    port_ = net_->acceptor.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { net_->io.run(); });
}

Listener::~Listener() {
    asio::post(net_->io, [this] { net_->io.stop(); });
    thread_.join();
}

std::string Listener::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool Listener::waitFor(std::size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<Request> Listener::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::size_t Listener::count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

// Connections are taken one after another on the listener's thread.
void Listener::accept() {
    net_->acceptor.async_accept(net_->peer, [this](const boost::system::error_code& ec) {
        if (ec) return;
        handle(*net_);
        boost::system::error_code ignored;
        net_->peer.close(ignored);
        accept();
    });
}

void Listener::handle(Net& net) {
    boost::system::error_code ec;
    asio::streambuf input;
    const std::size_t headEnd = asio::read_until(net.peer, input, "\r\n\r\n", ec);
    if (ec) return;
    const std::string data{std::istreambuf_iterator<char>(&input), std::istreambuf_iterator<char>()};
    const std::size_t headerEnd = headEnd - 4;
    Request req;
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t contentLength = 0;
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (name == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
        req.headers.emplace_back(std::move(name), std::move(value));
    }
    req.body = data.substr(headerEnd + 4);
    if (req.body.size() < contentLength) {
        std::string rest(contentLength - req.body.size(), '\0');
        asio::read(net.peer, asio::buffer(rest), ec);
        if (ec) return;
        req.body += rest;
    }
    {
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(req));
    }
    arrived_.notify_all();
    const std::string answer =
        "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
    asio::write(net.peer, asio::buffer(answer), ec);
}

}  // namespace testing_http
