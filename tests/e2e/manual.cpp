#include "e2e/manual.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "json/json.h"
#include "support/text.h"

namespace e2e::manual {

namespace {

using support::lower;
using support::trim;

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= s.size()) {
        const auto next = std::min(s.find(sep, at), s.size());
        if (const auto item = trim(s.substr(at, next - at)); !item.empty()) out.emplace_back(item);
        at = next + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& lines, std::size_t from, std::string_view sep) {
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += sep;
        out += lines[i];
    }
    return out;
}

// One fenced block of a role this reader knows.
struct Block {
    std::size_t line = 0;
    std::string role;  // "request", "answer", "service.json", "terminal.json", "file"
    std::map<std::string, std::string> options;
    std::vector<std::string> lines;
};

// The role and options of an info string, or nothing for a block of prose code.
std::optional<Block> roleOf(std::string_view info) {
    const auto words = split(info, ' ');
    if (words.size() < 2) return std::nullopt;
    static const std::set<std::pair<std::string, std::string>> roles = {
        {"http", "request"}, {"http", "answer"}, {"json", "service.json"}, {"json", "terminal.json"}, {"json", "file"}};
    if (!roles.contains({words[0], words[1]})) return std::nullopt;
    Block block;
    block.role = words[1];
    for (std::size_t i = 2; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        block.options[words[i].substr(0, eq)] = eq == std::string::npos ? "" : words[i].substr(eq + 1);
    }
    return block;
}

struct Message {
    std::string startLine;
    std::vector<Header> headers;
    std::string body;
};

std::expected<Message, std::string> message(const Block& block) {
    if (block.lines.empty()) return std::unexpected("empty block");
    Message m;
    m.startLine = block.lines.front();
    std::size_t i = 1;
    for (; i < block.lines.size() && !trim(block.lines[i]).empty(); ++i) {
        const auto& line = block.lines[i];
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return std::unexpected(fmt::format("not a header: {}", line));
        m.headers.push_back({std::string(trim(std::string_view(line).substr(0, colon))),
                             std::string(trim(std::string_view(line).substr(colon + 1)))});
    }
    if (i < block.lines.size()) m.body = join(block.lines, i + 1, "\n");
    return m;
}

std::expected<Request, std::string> request(const Block& block) {
    auto m = message(block);
    if (!m) return errors::forward(m);
    const auto words = split(m->startLine, ' ');
    if (words.size() != 3 || !words[2].starts_with("HTTP/")) {
        return std::unexpected(fmt::format("not a request line: {}", m->startLine));
    }
    Request r{.method = words[0], .target = words[1]};
    for (auto& h : m->headers) {
        if (lower(h.name) == "host") {
            r.host = h.value;
        } else {
            r.headers.push_back(std::move(h));
        }
    }
    if (r.host.empty()) return std::unexpected("a request needs its Host header");
    if (m->body.size() > 2 && m->body.front() == '<' && m->body.back() == '>' &&
        m->body.find('\n') == std::string::npos) {
        r.placeholder = m->body.substr(1, m->body.size() - 2);
    } else {
        r.body = std::move(m->body);
    }
    return r;
}

std::expected<Answer, std::string> answer(const Block& block) {
    auto m = message(block);
    if (!m) return errors::forward(m);
    const auto words = split(m->startLine, ' ');
    Answer a;
    if (words.size() >= 2 && words[0].starts_with("HTTP/") && words[1].size() == 3 &&
        std::all_of(words[1].begin(), words[1].end(), [](char c) { return c >= '0' && c <= '9'; })) {
        a.version = words[0];
        a.status = static_cast<unsigned>(std::stoul(words[1]));
    } else {
        return std::unexpected(fmt::format("not a status line: {}", m->startLine));
    }
    a.headers = std::move(m->headers);
    a.body = std::move(m->body);
    if (const auto it = block.options.find("varies"); it != block.options.end()) a.varies = split(it->second, ',');
    return a;
}

std::string headingText(std::string_view line) {
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    return std::string(trim(line));
}

// The fenced blocks of known roles, and the heading above each.
std::vector<std::pair<std::string, Block>> blocks(std::string_view markdown) {
    std::vector<std::pair<std::string, Block>> out;
    std::istringstream text{std::string(markdown)};
    std::string section;
    std::optional<Block> open;
    bool inFence = false;
    std::size_t number = 0;
    for (std::string line; std::getline(text, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!inFence) {
            if (line.starts_with("```")) {
                inFence = true;
                open = roleOf(std::string_view(line).substr(3));
                if (open) open->line = number;
            } else if (line.starts_with("#")) {
                section = headingText(line);
            }
            continue;
        }
        if (trim(line) == "```") {
            inFence = false;
            if (open) out.emplace_back(section, std::move(*open));
            open.reset();
            continue;
        }
        if (open) open->lines.push_back(line);
    }
    return out;
}

}  // namespace

std::expected<Manual, std::string> read(std::string_view markdown) {
    Manual manual;
    bool answered = true;
    const auto fail = [](const Block& b, std::string_view what) {
        return std::unexpected(fmt::format("line {}: {}", b.line, what));
    };
    for (auto& [section, block] : blocks(markdown)) {
        if (block.role != "answer" && !answered) return fail(block, "the request before this block has no answer");
        if (block.role == "service.json") {
            if (!manual.serviceConfig.empty()) return fail(block, "a second service.json");
            manual.serviceConfig = join(block.lines, 0, "\n") + "\n";
        } else if (block.role == "terminal.json") {
            const auto name = block.options["name"];
            if (name.empty()) return fail(block, "a terminal needs a name");
            if (!manual.terminals.emplace(name, join(block.lines, 0, "\n") + "\n").second) {
                return fail(block, "a second terminal named " + name);
            }
        } else if (block.role == "file") {
            if (manual.examples.empty()) return fail(block, "a file block with no example before it");
            if (block.options["path"].empty()) return fail(block, "a file block needs its path");
            manual.examples.back().files.push_back({block.options["path"], join(block.lines, 0, "\n") + "\n"});
        } else if (block.role == "request") {
            auto r = request(block);
            if (!r) return fail(block, r.error());
            manual.examples.push_back(
                {.line = block.line, .section = section, .terminal = block.options["terminal"], .request = std::move(*r)});
            answered = false;
        } else {
            if (answered) return fail(block, "an answer without a request");
            auto a = answer(block);
            if (!a) return fail(block, a.error());
            manual.examples.back().answer = std::move(*a);
            answered = true;
        }
    }
    if (!answered) return std::unexpected(fmt::format("line {}: a request without an answer", manual.examples.back().line));
    if (manual.serviceConfig.empty()) return std::unexpected("no service.json block");
    for (const auto& e : manual.examples) {
        if (!e.terminal.empty() && !manual.terminals.contains(e.terminal)) {
            return std::unexpected(fmt::format("line {}: no terminal named {}", e.line, e.terminal));
        }
    }
    return manual;
}

std::vector<std::string> terminalsInUse(const Manual& manual) {
    std::vector<std::string> out;
    for (const auto& e : manual.examples) {
        if (std::find(out.begin(), out.end(), e.terminal) == out.end()) out.push_back(e.terminal);
    }
    return out;
}

namespace {

bool transportHeader(std::string_view lowerName) {
    return lowerName == "date" || lowerName == "content-length" || lowerName == "connection" ||
           lowerName == "transfer-encoding";
}

std::string shown(const std::vector<std::string>& values) { return fmt::format("[{}]", fmt::join(values, " | ")); }

std::string pathTo(const std::string& parent, std::string_view member) {
    return parent.empty() ? std::string(member) : parent + "." + std::string(member);
}

void compareJson(const json::Value& documented, const json::Value& received, const std::string& path,
                 const std::vector<std::string>& varies, std::vector<std::string>& out) {
    const std::string where = path.empty() ? "body" : "body member " + path;
    if (documented.kind != received.kind) {
        out.push_back(fmt::format("{}: documented a {}, received a {}", where, json::kindName(documented.kind),
                                  json::kindName(received.kind)));
        return;
    }
    if (std::find(varies.begin(), varies.end(), path) != varies.end()) {
        // Only the kind is fixed; in a list, the kind of its items too.
        if (documented.kind != json::Kind::array || documented.items.empty()) return;
        for (const auto& item : received.items) {
            if (item.kind != documented.items.front().kind) {
                out.push_back(fmt::format("{}: an item is a {}", where, json::kindName(item.kind)));
            }
        }
        return;
    }
    switch (documented.kind) {
    case json::Kind::null: return;
    case json::Kind::boolean:
        if (documented.boolean != received.boolean) out.push_back(where + ": another truth value");
        return;
    case json::Kind::number:
    case json::Kind::string:
        if (documented.raw != received.raw) {
            out.push_back(fmt::format("{}: documented {}, received {}", where, documented.raw, received.raw));
        }
        return;
    case json::Kind::array:
        if (documented.items.size() != received.items.size()) {
            out.push_back(fmt::format("{}: documented {} items, received {}", where, documented.items.size(),
                                      received.items.size()));
            return;
        }
        for (std::size_t i = 0; i < documented.items.size(); ++i) {
            compareJson(documented.items[i], received.items[i], fmt::format("{}[{}]", path, i), varies, out);
        }
        return;
    case json::Kind::object: {
        std::vector<std::string> documentedKeys;
        std::vector<std::string> receivedKeys;
        for (const auto& [key, value] : documented.members) documentedKeys.push_back(key);
        for (const auto& [key, value] : received.members) receivedKeys.push_back(key);
        if (documentedKeys != receivedKeys) {
            out.push_back(fmt::format("{}: documented the members {}, received {}", where, shown(documentedKeys),
                                      shown(receivedKeys)));
            return;
        }
        for (std::size_t i = 0; i < documented.members.size(); ++i) {
            compareJson(documented.members[i].second, received.members[i].second,
                        pathTo(path, documented.members[i].first), varies, out);
        }
        return;
    }
    }
}

}  // namespace

std::vector<std::string> differences(const Answer& documented, const Received& received) {
    std::vector<std::string> out;
    if (documented.version != received.version || documented.status != received.status) {
        out.push_back(fmt::format("status line: documented {} {}, received {} {}", documented.version,
                                  documented.status, received.version, received.status));
    }

    std::map<std::string, std::vector<std::string>> expected;
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& h : documented.headers) expected[lower(h.name)].push_back(h.value);
    for (const auto& [name, value] : received.headers) {
        if (!transportHeader(lower(name))) got[lower(name)].push_back(value);
    }
    std::set<std::string> names;
    for (const auto& [name, values] : expected) names.insert(name);
    for (const auto& [name, values] : got) names.insert(name);
    std::string contentType;
    for (const auto& name : names) {
        const auto& want = expected[name];
        const auto& have = got[name];
        if (want != have) out.push_back(fmt::format("header {}: documented {}, received {}", name, shown(want), shown(have)));
        if (name == "content-type" && !want.empty()) contentType = want.front();
    }

    std::string body = documented.body;
    if (contentType.starts_with("text/plain")) body += "\n";
    if (documented.varies.empty()) {
        if (body != received.body) {
            out.push_back(fmt::format("body: documented\n{}\nreceived\n{}", body, received.body));
        }
        return out;
    }
    const auto want = json::parse(body);
    const auto have = json::parse(received.body);
    if (!want) {
        out.push_back("documented body is no JSON: " + want.error().text());
    } else if (!have) {
        out.push_back("received body is no JSON:\n" + received.body);
    } else {
        compareJson(*want, *have, "", documented.varies, out);
    }
    return out;
}

}  // namespace e2e::manual
