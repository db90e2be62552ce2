#pragma once

// OLE automation: apartments, objects created from a programmatic identifier
// and driven by method and property name through IDispatch.
//
// The port (Automation, Unknown, Dispatch) only forwards: it answers with
// HRESULT codes, raw system message texts and exception descriptions. Every
// rule of the system's own (the lookup order, the class context, argument
// order, the text of a failed call, the order of release) lives in the
// portable helpers at the bottom of this file.

#include <array>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error.h"
#include "platform/utf16.h"

namespace platform {

using HResult = std::int32_t;
using DispId = std::int32_t;

template <class T>
using HrResult = std::expected<T, HResult>;

// VARIANT kinds the system tells apart; any other kind is carried as a bare type.
inline constexpr std::uint16_t kVtEmpty = 0;
inline constexpr std::uint16_t kVtI2 = 2;
inline constexpr std::uint16_t kVtI4 = 3;
inline constexpr std::uint16_t kVtR8 = 5;
inline constexpr std::uint16_t kVtBstr = 8;
inline constexpr std::uint16_t kVtDispatch = 9;
inline constexpr std::uint16_t kVtUI4 = 19;
inline constexpr std::uint16_t kVtInt = 22;
inline constexpr std::uint16_t kVtByRef = 0x4000;

inline constexpr std::uint16_t kDispatchMethod = 1;
inline constexpr std::uint16_t kDispatchPropertyPut = 4;
inline constexpr DispId kDispIdPropertyPut = -3;

inline constexpr std::uint32_t kCoinitApartmentThreaded = 0x2;
inline constexpr std::uint32_t kCoinitSpeedOverMemory = 0x8;
// CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER.
inline constexpr std::uint32_t kClsctxServer = 21;

inline constexpr std::uint32_t kLangNeutral = 0;
inline constexpr std::uint32_t kLangEnglishUS = 0x0409;

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend bool operator==(const Guid&, const Guid&) = default;
};

class Dispatch;

// A VARIANT as the system sees it: its type and, for the kinds it reads or
// sends, the value. By-reference and other kinds keep only their type; the
// system never reads through them.
class Variant {
public:
    using Payload = std::variant<std::monostate, std::int16_t, std::int32_t, std::uint32_t, double,
                                 std::u16string, std::shared_ptr<Dispatch>>;

    Variant() = default;  // VT_EMPTY

    [[nodiscard]] static Variant ofI2(std::int16_t value) { return {kVtI2, value}; }
    [[nodiscard]] static Variant ofI4(std::int32_t value) { return {kVtI4, value}; }
    [[nodiscard]] static Variant ofInt(std::int32_t value) { return {kVtInt, value}; }
    [[nodiscard]] static Variant ofUI4(std::uint32_t value) { return {kVtUI4, value}; }
    [[nodiscard]] static Variant ofR8(double value) { return {kVtR8, value}; }
    [[nodiscard]] static Variant ofBstr(std::u16string text) { return {kVtBstr, std::move(text)}; }
    // A UTF-8 text sent as a BSTR (ill-formed bytes become U+FFFD).
    [[nodiscard]] static Variant ofText(std::string_view utf8);
    [[nodiscard]] static Variant ofObject(std::shared_ptr<Dispatch> object) { return {kVtDispatch, std::move(object)}; }
    // A kind whose content the system does not read (VT_BOOL, VT_I4 | VT_BYREF, ...).
    [[nodiscard]] static Variant ofType(std::uint16_t vt) { return {vt, std::monostate{}}; }

    [[nodiscard]] std::uint16_t type() const noexcept { return vt_; }
    [[nodiscard]] bool byRef() const noexcept { return (vt_ & kVtByRef) != 0; }
    [[nodiscard]] const Payload& payload() const noexcept { return value_; }

    // The value only when the type is exactly VT_I4, VT_BSTR or VT_DISPATCH.
    [[nodiscard]] std::optional<std::int32_t> asI4() const;
    [[nodiscard]] const std::u16string* asBstr() const;
    [[nodiscard]] std::shared_ptr<Dispatch> asObject() const;

    friend bool operator==(const Variant&, const Variant&) = default;

private:
    Variant(std::uint16_t vt, Payload value) : vt_(vt), value_(std::move(value)) {}
    std::uint16_t vt_ = kVtEmpty;
    Payload value_;
};

// "I4(3)", "BSTR(\"COM3\")", "EMPTY", "I4|BYREF": for test output and journals.
[[nodiscard]] std::string describe(const Variant& v);
std::ostream& operator<<(std::ostream& out, const Variant& v);

// What Invoke gave: the HRESULT, the answer and, when the object raised an
// exception, its description (empty when it filled none).
struct Invoked {
    HResult hr = 0;
    Variant result;
    std::u16string description;
};

// An IDispatch reference; destruction releases it.
class Dispatch {
public:
    virtual ~Dispatch() = default;
    [[nodiscard]] virtual HrResult<DispId> getIDsOfNames(std::u16string_view name, std::uint32_t lcid) = 0;
    // args are in DISPPARAMS order (the last argument first); named holds the
    // DISPIDs of the named arguments, which come first in args.
    [[nodiscard]] virtual Invoked invoke(DispId id, std::uint32_t lcid, std::uint16_t flags,
                                         std::span<const Variant> args, std::span<const DispId> named) = 0;
};

// An IUnknown reference to a created object; destruction releases it.
class Unknown {
public:
    virtual ~Unknown() = default;
    [[nodiscard]] virtual HrResult<std::unique_ptr<Dispatch>> queryDispatch() = 0;
};

class Automation {
public:
    virtual ~Automation() = default;

    [[nodiscard]] virtual HResult coInitializeEx(std::uint32_t coinit) = 0;
    virtual void coUninitialize() = 0;

    [[nodiscard]] virtual HrResult<Guid> clsidFromProgID(std::u16string_view progId) = 0;
    [[nodiscard]] virtual HrResult<Guid> clsidFromString(std::u16string_view text) = 0;
    // CoCreateInstance with no outer object, asking for IID_IUnknown.
    [[nodiscard]] virtual HrResult<std::unique_ptr<Unknown>> coCreateInstance(const Guid& clsid,
                                                                             std::uint32_t context) = 0;

    [[nodiscard]] virtual std::uint32_t userDefaultLCID() = 0;

    // FormatMessage from the system table (ignoring inserts, argument array)
    // into a buffer of 300 UTF-16 units: the raw text, or the error code of the
    // lookup's own failure (GetLastError).
    [[nodiscard]] virtual std::expected<std::u16string, std::uint32_t> formatMessage(std::uint32_t code,
                                                                                      std::uint32_t languageId) = 0;
};

// --- portable rules ----------------------------------------------------------------

// The text of a Windows error code: US English first, else the default
// language, trailing line breaks removed; "winapi error #<code>" when the
// system has no message.
[[nodiscard]] std::string win32ErrorText(Automation& automation, std::uint32_t code);

// The text of a failed HRESULT: the system's message (default language,
// trailing line breaks removed), or "error <hr> (FormatMessage failed with:
// <text of that failure>)"; then " (<description>)" when the object gave one.
[[nodiscard]] std::string resultText(Automation& automation, HResult hr, std::u16string_view description = {});
[[nodiscard]] errors::Error resultError(Automation& automation, HResult hr, std::u16string_view description = {});

// A single-threaded apartment for the life of the guard. What entering
// answers is ignored (S_FALSE for a thread already inside counts as an entry
// too), and the apartment is always left.
class Apartment {
public:
    explicit Apartment(Automation& automation);
    ~Apartment();
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    Automation& automation_;
};

// CLSIDFromProgID, else CLSIDFromString (whose failure is the one reported),
// then CoCreateInstance in every server context.
[[nodiscard]] errors::Result<std::unique_ptr<Unknown>> createObject(Automation& automation, std::string_view progId);

[[nodiscard]] errors::Result<std::unique_ptr<Dispatch>> queryDispatch(Automation& automation, Unknown& object);

// A method call by name: GetIDsOfNames, then Invoke with the arguments in
// reverse order. Any HRESULT other than 0 is the failure.
[[nodiscard]] errors::Result<Variant> callMethod(Automation& automation, Dispatch& object, std::string_view name,
                                                 std::span<const Variant> args = {});

// A property put by name, with the named argument DISPID_PROPERTYPUT.
[[nodiscard]] errors::Status putProperty(Automation& automation, Dispatch& object, std::string_view name,
                                         const Variant& value);

}  // namespace platform
