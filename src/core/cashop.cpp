#include "core/cashop.h"

#include <fmt/format.h>

#include <vector>

namespace core {
namespace {

// The JSON text of a value, for errors that must name what was refused;
// containers are written back compactly.
std::string jsonText(const json::Value& v) {
    switch (v.kind) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return v.boolean ? "true" : "false";
    case json::Kind::number:
    case json::Kind::string: return v.raw;
    case json::Kind::array:
    case json::Kind::object: break;
    }
    std::string out(1, v.kind == json::Kind::array ? '[' : '{');
    const auto add = [&out](std::string_view item) {
        if (out.size() > 1) out += ',';
        out += item;
    };
    for (const auto& item : v.items) add(jsonText(item));
    for (const auto& [key, member] : v.members) {
        std::string entry;
        json::appendString(entry, key);
        add(entry + ':' + jsonText(member));
    }
    return out + (v.kind == json::Kind::array ? ']' : '}');
}

json::FieldReader typeInto(CashOpType& out) {
    return [&out](const json::Value& v) -> json::FieldResult {
        if (v.kind != json::Kind::string) return std::unexpected(json::Mismatch("string"));
        if (auto st = out.unmarshalText(v.text); !st) return errors::forward(st);
        return {};
    };
}

json::FieldReader amountInto(decimal::Number& out) {
    return [&out](const json::Value& v) -> json::FieldResult {
        if (auto st = out.unmarshalJson(jsonText(v)); !st) return errors::forward(st);
        return {};
    };
}

json::FieldReader timestampInto(Timestamp& out) {
    return [&out](const json::Value& v) -> json::FieldResult {
        if (v.kind != json::Kind::string) {
            return errors::fail(errors::Error(fmt::format("parsing time {}: not a JSON text", jsonText(v))));
        }
        auto t = Timestamp::parse(v.text);
        if (!t) return errors::forward(t);
        out = *t;
        return {};
    };
}

}  // namespace

const errors::Error& invalidCashOpType() {
    static const errors::Error err("invalid cash operation type");
    return err;
}

errors::Status CashOpType::unmarshalText(std::string_view text) {
    // Unicode lower-casing could only shorten a longer text to one byte for
    // letters that become "k" or "i", so one ASCII byte is all that can match.
    if (text.size() == 1) {
        const char c = text[0] >= 'A' && text[0] <= 'Z' ? char(text[0] - 'A' + 'a') : text[0];
        if (c == 'n' || c == 'r' || c == 'w') {
            letter_.assign(1, c);
            return {};
        }
    }
    return errors::fail(invalidCashOpType());
}

errors::Status CashOp::validate() const {
    if (slipId == 0) return errors::fail("invalid cash operations slipId");
    if (currency.size() != 3) return errors::fail("invalid cash operations currency");
    if (amount.cmp(decimal::Number{}) == 0) return errors::fail("invalid cash operations amount");
    if (timestamp.isZero()) return errors::fail("invalid cash operations tstamp");
    return {};
}

std::string CashOp::fileName() const {
    const auto date = timestamp.date();
    return fmt::format("cash-operation-{}-{}-{:04}-{:02}-{:02}.json", slipId, type.text(), int(date.year()),
                       unsigned(date.month()), unsigned(date.day()));
}

errors::Status readCashOp(const json::Value& value, CashOp& op) {
    return json::readObject(value, {
                                       {"type", typeInto(op.type)},
                                       {"slipId", json::int64Into(op.slipId)},
                                       {"currency", json::stringInto(op.currency)},
                                       {"amount", amountInto(op.amount), true},
                                       {"timestamp", timestampInto(op.timestamp)},
                                   });
}

void writeJson(json::Writer& w, const CashOp& op) {
    w.beginObject()
        .key("type").string(op.type.text())
        .key("slipId").integer(op.slipId)
        .key("currency").string(op.currency)
        .key("amount").raw(op.amount.marshalJson())
        .key("timestamp").string(op.timestamp.text())
        .endObject();
}

std::string toJson(const CashOp& op) {
    json::Writer w;
    writeJson(w, op);
    // Nothing here is a real, the writer's only failure.
    return w.result().value();
}

}  // namespace core
