#include "platform/automation.h"

#include <charconv>
#include <ostream>
#include <utility>
#include <vector>

namespace platform {

namespace {

std::string withoutTrailingBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

std::string kindName(std::uint16_t vt) {
    switch (vt & ~kVtByRef) {
    case kVtEmpty: return "EMPTY";
    case kVtI2: return "I2";
    case kVtI4: return "I4";
    case kVtR8: return "R8";
    case kVtBstr: return "BSTR";
    case kVtDispatch: return "DISPATCH";
    case kVtUI4: return "UI4";
    case kVtInt: return "INT";
    default: return "VT" + std::to_string(vt & ~kVtByRef);
    }
}

std::string realText(double value) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    return std::string(buf, end);
}

}  // namespace

Variant Variant::ofText(std::string_view text) { return ofBstr(toUtf16(text)); }

std::optional<std::int32_t> Variant::asI4() const {
    if (vt_ != kVtI4) return std::nullopt;
    return std::get<std::int32_t>(value_);
}

const std::u16string* Variant::asBstr() const {
    return vt_ == kVtBstr ? &std::get<std::u16string>(value_) : nullptr;
}

std::shared_ptr<Dispatch> Variant::asObject() const {
    return vt_ == kVtDispatch ? std::get<std::shared_ptr<Dispatch>>(value_) : nullptr;
}

std::string describe(const Variant& v) {
    std::string text = kindName(v.type());
    if (v.byRef()) return text + "|BYREF";
    struct Value {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(std::int16_t x) const { return std::to_string(x); }
        std::string operator()(std::int32_t x) const { return std::to_string(x); }
        std::string operator()(std::uint32_t x) const { return std::to_string(x); }
        std::string operator()(double x) const { return realText(x); }
        std::string operator()(const std::u16string& x) const { return "\"" + toUtf8(x) + "\""; }
        std::string operator()(const std::shared_ptr<Dispatch>& x) const { return x ? "object" : "null"; }
    };
    const std::string value = std::visit(Value{}, v.payload());
    if (!value.empty()) text.append("(").append(value).append(")");
    return text;
}

std::ostream& operator<<(std::ostream& out, const Variant& v) { return out << describe(v); }

std::string win32ErrorText(Automation& automation, std::uint32_t code) {
    auto text = automation.formatMessage(code, kLangEnglishUS);
    if (!text) text = automation.formatMessage(code, kLangNeutral);
    if (!text) return "winapi error #" + std::to_string(code);
    return withoutTrailingBreaks(toUtf8(*text));
}

std::string resultText(Automation& automation, HResult hr, std::u16string_view description) {
    std::string text;
    if (auto message = automation.formatMessage(static_cast<std::uint32_t>(hr), kLangNeutral)) {
        text = withoutTrailingBreaks(toUtf8(*message));
    } else {
        text = "error " + std::to_string(hr) + " (FormatMessage failed with: " +
               win32ErrorText(automation, message.error()) + ")";
    }
    if (!description.empty()) text.append(" (").append(toUtf8(description)).append(")");
    return text;
}

errors::Error resultError(Automation& automation, HResult hr, std::u16string_view description) {
    return errors::Error(resultText(automation, hr, description));
}

Apartment::Apartment(Automation& automation) : automation_(automation) {
    (void)automation_.coInitializeEx(kCoinitApartmentThreaded | kCoinitSpeedOverMemory);
}

Apartment::~Apartment() { automation_.coUninitialize(); }

errors::Result<std::unique_ptr<Unknown>> createObject(Automation& automation, std::string_view progId) {
    const std::u16string name = toUtf16(progId);
    auto clsid = automation.clsidFromProgID(name);
    if (!clsid) {
        clsid = automation.clsidFromString(name);
        if (!clsid) return std::unexpected(resultError(automation, clsid.error()));
    }
    auto object = automation.coCreateInstance(*clsid, kClsctxServer);
    if (!object) return std::unexpected(resultError(automation, object.error()));
    return std::move(*object);
}

errors::Result<std::unique_ptr<Dispatch>> queryDispatch(Automation& automation, Unknown& object) {
    auto dispatch = object.queryDispatch();
    if (!dispatch) return std::unexpected(resultError(automation, dispatch.error()));
    return std::move(*dispatch);
}

namespace {

errors::Result<Variant> invokeByName(Automation& automation, Dispatch& object, std::string_view name,
                                     std::uint16_t flags, std::span<const Variant> reversedArgs,
                                     std::span<const DispId> named) {
    const std::uint32_t lcid = automation.userDefaultLCID();
    const auto id = object.getIDsOfNames(toUtf16(name), lcid);
    if (!id) return std::unexpected(resultError(automation, id.error()));
    Invoked answer = object.invoke(*id, lcid, flags, reversedArgs, named);
    if (answer.hr != 0) return std::unexpected(resultError(automation, answer.hr, answer.description));
    return std::move(answer.result);
}

}  // namespace

errors::Result<Variant> callMethod(Automation& automation, Dispatch& object, std::string_view name,
                                   std::span<const Variant> args) {
    const std::vector<Variant> reversed(args.rbegin(), args.rend());
    return invokeByName(automation, object, name, kDispatchMethod, reversed, {});
}

errors::Status putProperty(Automation& automation, Dispatch& object, std::string_view name, const Variant& value) {
    const DispId named[] = {kDispIdPropertyPut};
    auto answer = invokeByName(automation, object, name, kDispatchPropertyPut, std::span(&value, 1), named);
    if (!answer) return errors::forward(answer);
    return {};
}

}  // namespace platform
