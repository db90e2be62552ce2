#pragma once

// The system's JSON rules, shared by every record it reads or writes.
//
// Reading: parse() tokenises one JSON text into a Value tree that keeps the raw
// text of every number and string (types that read themselves, such as a
// decimal amount, must see 12.50 and not 12.5). readObject() then binds an
// object's members to a record's fields: keys match exactly first and then
// without regard to letter case, unknown keys are ignored, null leaves a field
// as it was, a value of the wrong kind leaves its field unchanged while the
// other keys are still read, and the first such mismatch is the result.
//
// Writing: Writer produces compact JSON in the order the caller writes the
// fields, escapes "<", ">" and "&" as \u003c, \u003e and \u0026, and writes
// reals in the shortest form that reads back to the same value.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace json {

enum class Kind { null, boolean, number, string, array, object };

// Name of a kind as used in error texts: "null", "bool", "number", "string", "array", "object".
[[nodiscard]] std::string_view kindName(Kind kind);

struct Value {
    Kind kind = Kind::null;
    bool boolean = false;
    // string: the decoded text; number: the number exactly as written.
    std::string text;
    // The value's own JSON text for numbers and strings (quotes and escapes kept).
    std::string raw;
    std::vector<Value> items;                              // array
    std::vector<std::pair<std::string, Value>> members;    // object, in document order
};

enum class Mode {
    whole,       // the text must hold exactly one value, optionally surrounded by white space
    firstValue,  // read up to the end of the first value; whatever follows is ignored
};

// Parse errors: in firstValue mode an empty (or blank) text gives "EOF" and a
// text that ends inside the value "unexpected EOF"; in whole mode both give
// "unexpected end of JSON input". Other syntax errors name the offending character.
[[nodiscard]] errors::Result<Value> parse(std::string_view text, Mode mode = Mode::whole);

// --- binding values to fields ---------------------------------------------------

// A field reader's refusal: either a kind mismatch (reading goes on, the first
// mismatch becomes the result) or an error that ends the reading at once.
struct Mismatch {
    explicit Mismatch(std::string wantedKind, std::optional<errors::Error> nestedError = std::nullopt)
        : wanted(std::move(wantedKind)), nested(std::move(nestedError)) {}
    std::string wanted;  // what the field takes, e.g. "string", "int64", "float64"
    // Set when the mismatch was met further down (inside a nested object): it is
    // then reported as it stands.
    std::optional<errors::Error> nested;
};
using FieldError = std::variant<Mismatch, errors::Error>;
using FieldResult = std::expected<void, FieldError>;
using FieldReader = std::function<FieldResult(const Value&)>;

struct Field {
    std::string_view key;
    FieldReader read;
    // When false (the default) a null value leaves the field untouched without
    // calling read; types with a reader of their own set it to see null too.
    bool readsNull = false;
};

// Reads an object's members into the fields. A null value changes nothing and
// is no error; any other value that is not an object is a mismatch. The error
// text of a mismatch names the JSON kind met and the field's key.
[[nodiscard]] errors::Status readObject(const Value& value, const std::vector<Field>& fields);

// Readers for the common field kinds.
[[nodiscard]] FieldReader stringInto(std::string& out);
[[nodiscard]] FieldReader boolInto(bool& out);
// Integer syntax only (no fraction, no exponent), within the signed 64-bit range.
[[nodiscard]] FieldReader int64Into(std::int64_t& out);
// Any number a double can hold; 1e400 is a mismatch.
[[nodiscard]] FieldReader doubleInto(double& out);
// A nested object read over the current values with the same rules.
[[nodiscard]] FieldReader objectInto(std::function<std::vector<Field>()> fields);

// --- writing --------------------------------------------------------------------

// Shortest text of a finite double that reads back to the same value: plain
// from 1e-6 up to but excluding 1e21, exponent form outside (1e-7, 1e+21),
// whole values without a point.
[[nodiscard]] std::string formatReal(double value);

// Appends the JSON string literal of text (quotes included) to out.
void appendString(std::string& out, std::string_view text);

// Compact JSON writer. Commas between members and items are placed by the
// writer; the caller writes keys and values in the order they must appear.
class Writer {
public:
    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& integer(std::int64_t value);
    Writer& boolean(bool value);
    Writer& null();
    // A real in the shortest form; a value that is not finite is an encoding
    // failure reported by result().
    Writer& real(double value);
    // Text that already is valid JSON (a decimal amount, a nested document).
    Writer& raw(std::string_view json);
    // A free-form map: members in sorted key order.
    Writer& stringMap(const std::map<std::string, std::string>& map);

    // The document, or the first encoding failure.
    [[nodiscard]] errors::Result<std::string> result() const;

private:
    void separate();
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written into it yet
    bool afterKey_ = false;
    std::string failure_;
};

}  // namespace json
