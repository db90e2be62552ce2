#pragma once

// The simulated terminal's automation: a registry of objects by ProgID,
// apartments per thread, the system message table, and a record of every call
// made, so tests can read back what the service asked for and in which order.
// "POS.SA97", the fiscal printer driver, is one such object (fiscal_driver.h).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "platform/automation.h"
#include "platform/sim/bounded_log.h"
#include "platform/sim/call_journal.h"
#include "platform/sim/com_codes.h"

namespace platform::standin {

// Windows error codes of a failed message lookup.
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorMrMidNotFound = 317;
inline constexpr std::uint32_t kErrorResourceLangNotFound = 1815;

// One Invoke as the object saw it, arguments back in their natural order.
struct Call {
    std::string object;  // the ProgID the object was created from
    std::string method;
    std::uint16_t flags = 0;
    std::vector<Variant> args;
    std::vector<DispId> named;
    std::uint32_t lcid = 0;
    std::thread::id thread;
};

// A simulated automation object. It guards its own state: calls may come
// from several threads.
class SimObject {
public:
    virtual ~SimObject() = default;
    [[nodiscard]] virtual bool hasMember(std::string_view name) const = 0;
    // args in natural order (the first argument first).
    [[nodiscard]] virtual Invoked invoke(std::string_view method, std::uint16_t flags, std::span<const Variant> args,
                                         std::span<const DispId> named) = 0;
};

class AutomationStandin final : public Automation {
public:
    using Factory = std::function<std::shared_ptr<SimObject>()>;

    // A call that answers hr and does nothing else (see sim/fault_plan.h):
    // "CLSIDFromProgID", "CLSIDFromString", "CoCreateInstance",
    // "QueryInterface", "GetIDsOfNames(<member>)" for one member name, or
    // "Invoke(<method>)" for a method of any object, whose answer then carries
    // `description` as its exception's.
    struct Fault {
        std::string call;
        int occurrence = 0;
        HResult hr = 0;
        std::u16string description = {};
    };

    // An empty registry with the built-in message table.
    AutomationStandin();

    void registerObject(std::string progId, Guid clsid, Factory make);
    void unregisterObject(std::string_view progId);

    // Wraps a simulated object as a dispatch reference, for objects that answer
    // with other objects (VT_DISPATCH).
    [[nodiscard]] std::shared_ptr<Dispatch> wrap(std::shared_ptr<SimObject> object, std::string name);

    void inject(Fault fault);
    // The system message table: code -> text as FormatMessage gives it (CR LF at the end).
    void setMessage(std::uint32_t code, std::u16string text);
    void removeMessage(std::uint32_t code);
    // A system without US English messages: lookups in 0x0409 fail with 1815.
    void withoutUsEnglish();

    // What happened, in order: "CoInitializeEx(0xA)", "CLSIDFromProgID(POS.SA97)",
    // "CLSIDFromString(POS.SA97)", "CoCreateInstance(21)", "QueryInterface(IDispatch)",
    // the name of each method invoked, "Release(IDispatch)", "Release(IUnknown)",
    // "CoUninitialize".
    [[nodiscard]] std::vector<std::string> events() const;
    [[nodiscard]] std::vector<Call> calls() const;
    // Names of the methods invoked, in order.
    [[nodiscard]] std::vector<std::string> methods() const;
    void clearRecord();

    HResult coInitializeEx(std::uint32_t coinit) override;
    void coUninitialize() override;
    HrResult<Guid> clsidFromProgID(std::u16string_view progId) override;
    HrResult<Guid> clsidFromString(std::u16string_view text) override;
    HrResult<std::unique_ptr<Unknown>> coCreateInstance(const Guid& clsid, std::uint32_t context) override;
    std::uint32_t userDefaultLCID() override;
    std::expected<std::u16string, std::uint32_t> formatMessage(std::uint32_t code, std::uint32_t languageId) override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// "{01234567-89AB-CDEF-0123-456789ABCDEF}" and back.
[[nodiscard]] std::string guidText(const Guid& guid);
[[nodiscard]] std::optional<Guid> parseGuid(std::string_view text);

}  // namespace platform::standin
