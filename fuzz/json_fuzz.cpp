// The JSON reader on any bytes, in both modes, then the fields binding over
// the tree. A text that reads is written and read again to the same tree,
// but for ill-formed UTF-8 in its strings, which is written as U+FFFD, one
// for each byte that does not decode.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "json/json.h"
#include "json/utf8.h"

namespace {

void write(json::Writer& out, const json::Value& value) {
    switch (value.kind) {
        case json::Kind::null: out.null(); break;
        case json::Kind::boolean: out.boolean(value.boolean); break;
        case json::Kind::number: out.raw(value.raw); break;
        case json::Kind::string: out.string(value.text); break;
        case json::Kind::array:
            out.beginArray();
            for (const auto& item : value.items) write(out, item);
            out.endArray();
            break;
        case json::Kind::object:
            out.beginObject();
            for (const auto& [key, member] : value.members) {
                out.key(key);
                write(out, member);
            }
            out.endObject();
            break;
    }
}

std::string written(const json::Value& value) {
    json::Writer out;
    write(out, value);
    auto text = out.result();
    FUZZ_CHECK(text.has_value());
    return *text;
}

std::string wellFormed(std::string_view text) {
    std::string out;
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = json::decodeUtf8(text, i, cp);
        out += length == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, length);
        i += length == 0 ? 1 : length;
    }
    return out;
}

bool same(const json::Value& read, const json::Value& reread) {
    if (read.kind != reread.kind || read.boolean != reread.boolean || read.items.size() != reread.items.size() ||
        read.members.size() != reread.members.size()) {
        return false;
    }
    if (read.kind == json::Kind::number && read.raw != reread.raw) return false;
    if (read.kind == json::Kind::string && wellFormed(read.text) != reread.text) return false;
    for (std::size_t i = 0; i < read.items.size(); ++i) {
        if (!same(read.items[i], reread.items[i])) return false;
    }
    for (std::size_t i = 0; i < read.members.size(); ++i) {
        if (wellFormed(read.members[i].first) != reread.members[i].first ||
            !same(read.members[i].second, reread.members[i].second)) {
            return false;
        }
    }
    return true;
}

// A record with a field of every kind the binding reads, one nested.
void bind(const json::Value& value) {
    std::string text;
    bool flag = false;
    std::int64_t whole = 0;
    double real = 0;
    std::string inner;
    const auto nested = [&] { return std::vector<json::Field>{{"inner", json::stringInto(inner)}}; };
    (void)json::readObject(value, {
                                      {"text", json::stringInto(text)},
                                      {"flag", json::boolInto(flag)},
                                      {"whole", json::int64Into(whole)},
                                      {"real", json::doubleInto(real)},
                                      {"nested", json::objectInto(nested)},
                                  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = json::parse(input, json::Mode::firstValue);
    const auto whole = json::parse(input, json::Mode::whole);
    // A text that is one value whole has that value first.
    if (whole) FUZZ_CHECK(first.has_value());
    if (!first) return 0;
    bind(*first);

    const auto again = json::parse(written(*first));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*first, *again));
    return 0;
}
