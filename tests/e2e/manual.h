#pragma once

// The examples of the HTTP interface's manual, docs/http-api.md, read so that
// a test can send each documented request to a running service and compare
// the answer with the documented one. Nothing here starts or reaches the
// service, so every suite that runs it (this machine's build, or the Windows
// executable) can share the reader and the comparison.
//
// An example is a pair of fenced blocks whose info strings name their role:
//
//   ```http request [terminal=NAME]      request line, headers, blank line, body
//   ```http answer [varies=a.b,c]        status line, headers, blank line, body
//
// and, around them:
//
//   ```json service.json                 the configuration every example runs with
//   ```json terminal.json name=NAME      a simulated terminal named by requests
//   ```json file path=PATH               a file the example before it leaves in
//                                        the program directory, as it must read
//
// The Host header names the listener (port 7777 plain, 7778 TLS). A body that
// is one line in angle brackets stands for content the manual cannot show
// (a PDF document); the runner supplies it. An answer body of "text/plain" is
// shown without the line feed that ends it. Members named by `varies` (dotted
// paths into a JSON body) differ from machine to machine and are compared by
// kind only.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace e2e::manual {

struct Header {
    std::string name = {};
    std::string value = {};
};

struct Request {
    std::string method = {};
    std::string target = {};  // path and query, as written
    std::string host = {};  // the Host header's value
    std::vector<Header> headers = {};  // every other header, in order
    std::string body = {};
    std::string placeholder = {};  // the text between the brackets of a body written as <...>
};

struct Answer {
    std::string version = {};  // "HTTP/1.1", "HTTP/2"
    unsigned status = 0;
    std::vector<Header> headers = {};
    std::string body = {};
    std::vector<std::string> varies = {};
};

struct File {
    std::string path = {};  // relative to the program directory
    std::string content = {};
};

struct Example {
    std::size_t line = 0;  // of the request block's opening fence
    std::string section = {};  // the nearest heading above it
    std::string terminal = {};  // empty: the built-in terminal
    Request request = {};
    Answer answer = {};
    std::vector<File> files = {};
};

struct Manual {
    std::string serviceConfig = {};
    std::map<std::string, std::string> terminals = {};  // name -> the terminal file's text
    std::vector<Example> examples = {};
};

// Reads the manual; a malformed example block is an error naming its line.
[[nodiscard]] std::expected<Manual, std::string> read(std::string_view markdown);

// The terminals the examples run on, in order of first use ("" for the built-in one).
[[nodiscard]] std::vector<std::string> terminalsInUse(const Manual& manual);

// An answer as a client received it.
struct Received {
    std::string version = {};
    unsigned status = 0;
    std::multimap<std::string, std::string> headers = {};  // names in lower case
    std::string body = {};
};

// Where the received answer departs from the documented one: status line,
// every header but those of the transport (Date, Content-Length, Connection,
// Transfer-Encoding), both ways, and the body. Empty when they agree.
[[nodiscard]] std::vector<std::string> differences(const Answer& documented, const Received& received);

}  // namespace e2e::manual
