#include "json/json.h"
#include "json/utf8.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "ascii/ascii.h"

namespace json {

std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::null: return "null";
        case Kind::boolean: return "bool";
        case Kind::number: return "number";
        case Kind::string: return "string";
        case Kind::array: return "array";
        case Kind::object: return "object";
    }
    return "value";
}

namespace {

constexpr std::size_t kMaxDepth = 10000;

// Where each string and number token of a text lies, in document order.
// RapidJSON reports neither the raw text of a string nor numbers beyond the
// range of a double, so the tokens are located here once: strings keep their
// raw text, and every number is masked as "0" padded with blanks (same
// length, so offsets stay true) and handed back from the original text.
struct TokenSpans {
    struct Span {
        std::size_t offset;
        std::size_t length;
    };
    std::vector<Span> strings;
    std::vector<Span> numbers;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a well-formed JSON number starting at text[i], or 0.
std::size_t numberLength(std::string_view text, std::size_t i) {
    std::size_t j = i;
    if (j < text.size() && text[j] == '-') ++j;
    if (j >= text.size() || !isDigit(text[j])) return 0;
    if (text[j] == '0') {
        ++j;
    } else {
        while (j < text.size() && isDigit(text[j])) ++j;
    }
    if (j < text.size() && text[j] == '.') {
        const std::size_t k = j + 1;
        std::size_t m = k;
        while (m < text.size() && isDigit(text[m])) ++m;
        if (m == k) return 0;
        j = m;
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        std::size_t m = k;
        while (m < text.size() && isDigit(text[m])) ++m;
        if (m == k) return 0;
        j = m;
    }
    return j - i;
}

// The code unit of a \uXXXX escape at text[i], or -1.
int escapedUnit(const std::string& text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int unit = 0;
    const auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 6, unit, 16);
    return ec == std::errc() && end == text.data() + i + 6 ? unit : -1;
}

// A surrogate escape that is not half of a pair is well-formed JSON, which the
// tokeniser refuses or decodes into bytes that are not UTF-8: it becomes
// \ufffd in place (same length), as the replacement character it stands for.
void replaceLoneSurrogates(std::string& text, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end;) {
        if (text[k] != '\\') {
            ++k;
            continue;
        }
        const int unit = escapedUnit(text, k);
        if (unit < 0xD800 || unit > 0xDFFF) {
            k += unit < 0 ? 2 : 6;
            continue;
        }
        const int next = unit <= 0xDBFF ? escapedUnit(text, k + 6) : -1;
        if (next >= 0xDC00 && next <= 0xDFFF) {
            k += 12;
            continue;
        }
        text.replace(k + 2, 4, "fffd");
        k += 6;
    }
}

TokenSpans locateTokens(std::string& text) {
    TokenSpans spans;
    char previous = ',';  // last significant character outside strings
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            if (j >= text.size()) break;  // unterminated: the parser reports it
            replaceLoneSurrogates(text, i + 1, j);
            spans.strings.push_back({i, j + 1 - i});
            previous = '"';
            i = j + 1;
            continue;
        }
        if ((c == '-' || isDigit(c)) && (previous == ',' || previous == ':' || previous == '[')) {
            const std::size_t len = numberLength(text, i);
            if (len > 0) {
                spans.numbers.push_back({i, len});
                text[i] = '0';
                std::fill(text.begin() + static_cast<std::ptrdiff_t>(i + 1),
                          text.begin() + static_cast<std::ptrdiff_t>(i + len), ' ');
                previous = '0';
                i += len;
                continue;
            }
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') previous = c;
        ++i;
    }
    return spans;
}

// Builds the Value tree from RapidJSON's SAX events.
class TreeBuilder {
public:
    TreeBuilder(std::string_view original, const TokenSpans& spans) : original_(original), spans_(spans) {}

    bool Null() { return put(Value{}); }
    bool Bool(bool b) {
        Value v;
        v.kind = Kind::boolean;
        v.boolean = b;
        return put(std::move(v));
    }
    // Numbers arrive masked (kParseNumbersAsStringsFlag); their text comes from the original.
    bool RawNumber(const char*, rapidjson::SizeType, bool) {
        if (nextNumber_ >= spans_.numbers.size()) return false;
        const auto span = spans_.numbers[nextNumber_++];
        Value v;
        v.kind = Kind::number;
        v.text = std::string(original_.substr(span.offset, span.length));
        v.raw = v.text;
        return put(std::move(v));
    }
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }
    bool String(const char* str, rapidjson::SizeType len, bool) {
        Value v;
        v.kind = Kind::string;
        v.text.assign(str, len);
        v.raw = nextRawString();
        return put(std::move(v));
    }
    bool Key(const char* str, rapidjson::SizeType len, bool) {
        pendingKey_.assign(str, len);
        nextRawString();
        return true;
    }
    bool StartObject() { return open(Kind::object); }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(Kind::array); }
    bool EndArray(rapidjson::SizeType) { return close(); }

    Value takeRoot() { return std::move(root_); }
    [[nodiscard]] bool tooDeep() const { return tooDeep_; }

private:
    std::string nextRawString() {
        if (nextString_ >= spans_.strings.size()) return {};
        const auto span = spans_.strings[nextString_++];
        return std::string(original_.substr(span.offset, span.length));
    }

    bool open(Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            tooDeep_ = true;
            return false;
        }
        Value v;
        v.kind = kind;
        Value* placed = place(std::move(v));
        stack_.push_back(placed);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    bool put(Value v) {
        place(std::move(v));
        return true;
    }
    Value* place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.kind == Kind::array) {
            parent.items.push_back(std::move(v));
            return &parent.items.back();
        }
        parent.members.emplace_back(std::move(pendingKey_), std::move(v));
        pendingKey_.clear();
        return &parent.members.back().second;
    }

    std::string_view original_;
    const TokenSpans& spans_;
    std::size_t nextString_ = 0;
    std::size_t nextNumber_ = 0;
    Value root_;
    std::vector<Value*> stack_;
    std::string pendingKey_;
    bool tooDeep_ = false;
};

std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
        return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
    }
    return fmt::format("'{}'", c);
}

}  // namespace

errors::Result<Value> parse(std::string_view text, Mode mode) {
    // The tokeniser reads NUL-terminated input, so a NUL byte would look like
    // the end of the text: it is refused here unless it follows the first value.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        if (mode == Mode::whole) return errors::fail("invalid character '\\x00' in JSON input");
        text = text.substr(0, nul);
    }
    std::string buffer(text);
    const TokenSpans spans = locateTokens(buffer);
    rapidjson::StringStream stream(buffer.c_str());
    TreeBuilder builder(text, spans);
    rapidjson::Reader reader;
    constexpr unsigned common = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    const rapidjson::ParseResult result =
        mode == Mode::firstValue ? reader.Parse<common | rapidjson::kParseStopWhenDoneFlag>(stream, builder)
                                 : reader.Parse<common>(stream, builder);
    if (result) return builder.takeRoot();

    if (builder.tooDeep()) return errors::fail("exceeded max depth");
    const std::size_t offset = result.Offset();
    const bool endOfInput = offset >= text.size() || result.Code() == rapidjson::kParseErrorDocumentEmpty;
    if (endOfInput) {
        if (mode == Mode::whole) return errors::fail("unexpected end of JSON input");
        const bool blank = result.Code() == rapidjson::kParseErrorDocumentEmpty;
        return errors::fail(blank ? "EOF" : "unexpected EOF");
    }
    if (result.Code() == rapidjson::kParseErrorDocumentRootNotSingular) {
        return errors::fail(fmt::format("invalid character {} after top-level value", quoteChar(text[offset])));
    }
    std::string reason = rapidjson::GetParseError_En(result.Code());
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    return errors::fail(fmt::format("invalid character {} at offset {}: {}", quoteChar(text[offset]), offset, reason));
}

// --- binding ----------------------------------------------------------------------

namespace {

const Field* findField(const std::vector<Field>& fields, std::string_view key) {
    for (const Field& f : fields) {
        if (f.key == key) return &f;
    }
    for (const Field& f : fields) {
        if (ascii::equalIgnoringCase(f.key, key)) return &f;
    }
    return nullptr;
}

errors::Error mismatchError(Kind met, std::string_view key, const Mismatch& m) {
    return errors::Error(fmt::format("json: cannot read {} into field \"{}\" of type {}", kindName(met), key, m.wanted));
}

}  // namespace

errors::Status readObject(const Value& value, const std::vector<Field>& fields) {
    if (value.kind == Kind::null) return {};
    if (value.kind != Kind::object) {
        return errors::fail(fmt::format("json: cannot read {} into an object", kindName(value.kind)));
    }
    std::optional<errors::Error> firstMismatch;
    for (const auto& [key, member] : value.members) {
        const Field* field = findField(fields, key);
        if (field == nullptr) continue;
        if (member.kind == Kind::null && !field->readsNull) continue;
        FieldResult r = field->read(member);
        if (r) continue;
        if (auto* fatal = std::get_if<errors::Error>(&r.error())) return std::unexpected(*fatal);
        if (!firstMismatch) {
            const auto& m = std::get<Mismatch>(r.error());
            firstMismatch = m.nested ? *m.nested : mismatchError(member.kind, field->key, m);
        }
    }
    if (firstMismatch) return std::unexpected(*firstMismatch);
    return {};
}

FieldReader stringInto(std::string& out) {
    return [&out](const Value& v) -> FieldResult {
        if (v.kind != Kind::string) return std::unexpected(Mismatch{"string"});
        out = v.text;
        return {};
    };
}

FieldReader boolInto(bool& out) {
    return [&out](const Value& v) -> FieldResult {
        if (v.kind != Kind::boolean) return std::unexpected(Mismatch{"bool"});
        out = v.boolean;
        return {};
    };
}

FieldReader int64Into(std::int64_t& out) {
    return [&out](const Value& v) -> FieldResult {
        if (v.kind != Kind::number) return std::unexpected(Mismatch{"int64"});
        std::int64_t parsed = 0;
        const char* begin = v.text.data();
        const char* end = begin + v.text.size();
        const auto [ptr, ec] = std::from_chars(begin, end, parsed);
        if (ec != std::errc() || ptr != end) return std::unexpected(Mismatch{"int64"});
        out = parsed;
        return {};
    };
}

FieldReader doubleInto(double& out) {
    return [&out](const Value& v) -> FieldResult {
        if (v.kind != Kind::number) return std::unexpected(Mismatch{"float64"});
        double parsed = 0;
        const char* begin = v.text.data();
        const char* end = begin + v.text.size();
        const auto [ptr, ec] = std::from_chars(begin, end, parsed);
        if (ec != std::errc() || ptr != end || !std::isfinite(parsed)) return std::unexpected(Mismatch{"float64"});
        out = parsed;
        return {};
    };
}

FieldReader objectInto(std::function<std::vector<Field>()> fields) {
    return [fields = std::move(fields)](const Value& v) -> FieldResult {
        if (v.kind != Kind::object) return std::unexpected(Mismatch{"object"});
        errors::Status s = readObject(v, fields());
        if (!s) return std::unexpected(Mismatch{"object", s.error()});
        return {};
    };
}

// --- writing ----------------------------------------------------------------------

std::string formatReal(double value) {
    const double magnitude = std::fabs(value);
    const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    char buf[64];
    if (!exponent && magnitude >= 1e16) {
        // Every such value is whole, and the fixed form would spell out its exact
        // binary value (999999999999999868928) rather than its shortest digits
        // padded with zeros (999999999999999900000).
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
        const std::string_view sci(buf, ec == std::errc() ? end : buf);
        const std::size_t e = sci.find('e');
        std::string text;
        for (char c : sci.substr(0, e)) {
            if (c != '.') text += c;
        }
        const std::size_t digits = text.size() - (value < 0 ? 1 : 0);
        int power = 0;
        const std::string_view exponentText = sci.substr(e + 2);  // after "e+"
        (void)std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), power);
        text.append(static_cast<std::size_t>(power + 1) - digits, '0');
        return text;
    }
    const auto [ptr, ec] =
        std::to_chars(buf, buf + sizeof buf, value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buf, ec == std::errc() ? ptr : buf);
    if (exponent) {
        // One-digit negative exponents without the leading zero: 1e-07 becomes 1e-7.
        const std::size_t n = text.size();
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
    }
    return text;
}


void appendString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&':
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = decodeUtf8(text, i, cp);
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        const std::string_view seq = text.substr(i, len);
        // U+2028 and U+2029 end lines in JavaScript.
        if (seq == "\xE2\x80\xA8") out += "\\u2028";
        else if (seq == "\xE2\x80\xA9") out += "\\u2029";
        else out.append(seq);
        i += len;
    }
    out.push_back('"');
}

void Writer::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
}

Writer& Writer::beginObject() {
    separate();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

Writer& Writer::endObject() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}

Writer& Writer::beginArray() {
    separate();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::endArray() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    separate();
    appendString(out_, name);
    out_.push_back(':');
    afterKey_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    separate();
    appendString(out_, text);
    return *this;
}

Writer& Writer::integer(std::int64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

Writer& Writer::real(double value) {
    separate();
    if (!std::isfinite(value)) {
        if (failure_.empty()) failure_ = fmt::format("json: unsupported value: {}", value);
        out_ += "null";
        return *this;
    }
    out_ += formatReal(value);
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    separate();
    out_ += json;
    return *this;
}

Writer& Writer::stringMap(const std::map<std::string, std::string>& map) {
    beginObject();
    for (const auto& [k, v] : map) key(k).string(v);
    return endObject();
}

errors::Result<std::string> Writer::result() const {
    if (!failure_.empty()) return errors::fail(failure_);
    return out_;
}

}  // namespace json
