#include "platform/linux/automation_standin.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "ascii/ascii.h"

namespace platform::standin {

struct AutomationStandin::Shared {
    struct Entry {
        std::string progId;
        Guid clsid;
        Factory make;
    };

    // Its lock guards everything below.
    CallJournal<Fault, std::string> journal;
    std::vector<Entry> registry;
    std::map<std::thread::id, int> apartments;
    std::map<std::uint32_t, std::u16string> messages;
    bool usEnglish = true;
    BoundedLog<Call> calls;

    // A call recorded as "name(detail)".
    CallJournal<Fault, std::string>::Call begin(std::string_view name, std::string_view detail) {
        auto call = journal.begin(name);
        call.record(fmt::format("{}({})", name, detail));
        return call;
    }

    // The registered class of the ProgID, found without regard to case. Under the journal's lock.
    [[nodiscard]] std::optional<Guid> registered(std::string_view progId) const {
        for (const auto& e : registry) {
            if (ascii::equalIgnoringCase(e.progId, progId)) return e.clsid;
        }
        return std::nullopt;
    }

    // Calls on an object need an apartment on the calling thread, and the
    // thread that created the object (a single-threaded apartment's rule).
    // Under the journal's lock.
    [[nodiscard]] std::optional<HResult> checkThread(std::thread::id owner) const {
        const auto it = apartments.find(std::this_thread::get_id());
        if (it == apartments.end() || it->second == 0) return kCoENotInitialized;
        if (owner != std::this_thread::get_id()) return kRpcEWrongThread;
        return std::nullopt;
    }
};

namespace {

// The objects handed out see the stand-in's state through a weak reference:
// the registry's factories may hold objects (an object answered by another
// one) and the call record holds arguments, which may be objects too, so a
// strong one would close a cycle. Once the stand-in is gone its objects are
// disconnected.
using WeakShared = std::weak_ptr<AutomationStandin::Shared>;

void record(const WeakShared& weak, std::string event) {
    if (const auto shared = weak.lock()) shared->journal.record(std::move(event));
}

class StandinDispatch final : public Dispatch {
public:
    StandinDispatch(WeakShared shared, std::shared_ptr<SimObject> object, std::string name)
        : shared_(std::move(shared)), object_(std::move(object)), name_(std::move(name)) {}

    ~StandinDispatch() override { record(shared_, "Release(IDispatch)"); }

    HrResult<DispId> getIDsOfNames(std::u16string_view wide, std::uint32_t) override {
        const auto shared = shared_.lock();
        if (!shared) return std::unexpected(kRpcEDisconnected);
        const std::string name = toUtf8(wide);
        {
            const auto call = shared->journal.begin(fmt::format("GetIDsOfNames({})", name));
            if (auto hr = shared->checkThread(owner_)) return std::unexpected(*hr);
            if (const auto fault = call.fault()) return std::unexpected(fault->hr);
        }
        if (!object_->hasMember(name)) return std::unexpected(kDispEUnknownName);
        std::lock_guard lock(mu_);
        const auto it = std::ranges::find(members_, name);
        if (it != members_.end()) return static_cast<DispId>(it - members_.begin()) + 1;
        members_.push_back(name);
        return static_cast<DispId>(members_.size());
    }

    Invoked invoke(DispId id, std::uint32_t lcid, std::uint16_t flags, std::span<const Variant> args,
                   std::span<const DispId> named) override {
        const auto shared = shared_.lock();
        if (!shared) return Invoked{kRpcEDisconnected, {}, {}};
        {
            const auto lock = shared->journal.lock();
            if (auto hr = shared->checkThread(owner_)) return Invoked{*hr, {}, {}};
        }
        std::string method;
        {
            std::lock_guard lock(mu_);
            if (id < 1 || static_cast<std::size_t>(id) > members_.size()) return Invoked{kDispEMemberNotFound, {}, {}};
            method = members_[static_cast<std::size_t>(id) - 1];
        }
        const std::vector<Variant> natural(args.rbegin(), args.rend());
        {
            auto call = shared->journal.begin(fmt::format("Invoke({})", method));
            call.record(method);
            shared->calls.push(Call{name_, method, flags, natural, {named.begin(), named.end()}, lcid,
                                    std::this_thread::get_id()});
            if (const auto fault = call.fault()) return Invoked{fault->hr, {}, fault->description};
        }
        return object_->invoke(method, flags, natural, named);
    }

private:
    WeakShared shared_;
    std::shared_ptr<SimObject> object_;
    std::string name_;
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mu_;
    std::vector<std::string> members_;  // index + 1 is the DISPID
};

class StandinUnknown final : public Unknown {
public:
    StandinUnknown(WeakShared shared, std::shared_ptr<SimObject> object, std::string name)
        : shared_(std::move(shared)), object_(std::move(object)), name_(std::move(name)) {}

    ~StandinUnknown() override { record(shared_, "Release(IUnknown)"); }

    HrResult<std::unique_ptr<Dispatch>> queryDispatch() override {
        const auto shared = shared_.lock();
        if (!shared) return std::unexpected(kRpcEDisconnected);
        {
            const auto call = shared->begin("QueryInterface", "IDispatch");
            if (auto hr = shared->checkThread(owner_)) return std::unexpected(*hr);
            if (const auto fault = call.fault()) return std::unexpected(fault->hr);
        }
        return std::make_unique<StandinDispatch>(shared_, object_, name_);
    }

private:
    WeakShared shared_;
    std::shared_ptr<SimObject> object_;
    std::string name_;
    std::thread::id owner_ = std::this_thread::get_id();
};

// The texts Windows has for the codes the stand-in answers with.
const std::map<std::uint32_t, std::u16string>& builtinMessages() {
    static const std::map<std::uint32_t, std::u16string> table = {
        {0x80004002, u"No such interface supported\r\n"},
        {0x800401F0, u"CoInitialize has not been called.\r\n"},
        {0x800401F3, u"Invalid class string\r\n"},
        {0x80040154, u"Class not registered\r\n"},
        {0x8001010E, u"The application called an interface that was marshalled for a different thread.\r\n"},
        {0x80010108, u"The object invoked has disconnected from its clients.\r\n"},
        {0x80020003, u"Member not found.\r\n"},
        {0x80020005, u"Type mismatch.\r\n"},
        {0x80020006, u"Unknown name.\r\n"},
        {0x80020007, u"No named arguments.\r\n"},
        {0x80020009, u"Exception occurred.\r\n"},
        {0x8002000E, u"Invalid number of parameters.\r\n"},
        {kErrorInsufficientBuffer, u"The data area passed to a system call is too small.\r\n"},
        {kErrorMrMidNotFound,
         u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
        {kErrorResourceLangNotFound, u"The specified resource language ID cannot be found in the image file.\r\n"},
    };
    return table;
}

std::string hex(std::uint32_t value) {
    char buf[16];
    const auto end = std::to_chars(buf, buf + sizeof buf, value, 16).ptr;
    std::string text(buf, end);
    std::ranges::transform(text, text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

AutomationStandin::AutomationStandin() : shared_(std::make_shared<Shared>()) {
    shared_->messages = builtinMessages();
}

void AutomationStandin::registerObject(std::string progId, Guid clsid, Factory make) {
    const auto lock = shared_->journal.lock();
    shared_->registry.push_back(Shared::Entry{std::move(progId), clsid, std::move(make)});
}

void AutomationStandin::unregisterObject(std::string_view progId) {
    const auto lock = shared_->journal.lock();
    std::erase_if(shared_->registry, [&](const Shared::Entry& e) { return ascii::equalIgnoringCase(e.progId, progId); });
}

std::shared_ptr<Dispatch> AutomationStandin::wrap(std::shared_ptr<SimObject> object, std::string name) {
    return std::make_shared<StandinDispatch>(shared_, std::move(object), std::move(name));
}

void AutomationStandin::inject(Fault fault) { shared_->journal.plan(std::move(fault)); }

void AutomationStandin::setMessage(std::uint32_t code, std::u16string text) {
    const auto lock = shared_->journal.lock();
    shared_->messages[code] = std::move(text);
}

void AutomationStandin::removeMessage(std::uint32_t code) {
    const auto lock = shared_->journal.lock();
    shared_->messages.erase(code);
}

void AutomationStandin::withoutUsEnglish() {
    const auto lock = shared_->journal.lock();
    shared_->usEnglish = false;
}

std::vector<std::string> AutomationStandin::events() const { return shared_->journal.entries(); }

std::vector<Call> AutomationStandin::calls() const {
    const auto lock = shared_->journal.lock();
    return shared_->calls.entries();
}

std::vector<std::string> AutomationStandin::methods() const {
    const auto lock = shared_->journal.lock();
    std::vector<std::string> names;
    for (const Call& c : shared_->calls) names.push_back(c.method);
    return names;
}

void AutomationStandin::clearRecord() {
    shared_->journal.clear();
    // The calls' arguments may hold the last reference to an object, whose
    // release records itself: they go once the lock is given back.
    BoundedLog<Call> cleared;
    const auto lock = shared_->journal.lock();
    std::swap(cleared, shared_->calls);
}

HResult AutomationStandin::coInitializeEx(std::uint32_t coinit) {
    const auto call = shared_->begin("CoInitializeEx", "0x" + hex(coinit));
    const int depth = ++shared_->apartments[std::this_thread::get_id()];
    return depth == 1 ? 0 : 1;  // S_OK, then S_FALSE when already entered
}

void AutomationStandin::coUninitialize() {
    auto call = shared_->journal.begin("CoUninitialize");
    call.record("CoUninitialize");
    auto it = shared_->apartments.find(std::this_thread::get_id());
    if (it != shared_->apartments.end() && --it->second <= 0) shared_->apartments.erase(it);
}

HrResult<Guid> AutomationStandin::clsidFromProgID(std::u16string_view wide) {
    const std::string progId = toUtf8(wide);
    const auto call = shared_->begin("CLSIDFromProgID", progId);
    if (const auto fault = call.fault()) return std::unexpected(fault->hr);
    if (const auto clsid = shared_->registered(progId)) return *clsid;
    return std::unexpected(kCoEClassString);
}

HrResult<Guid> AutomationStandin::clsidFromString(std::u16string_view wide) {
    const std::string text = toUtf8(wide);
    const auto call = shared_->begin("CLSIDFromString", text);
    if (const auto fault = call.fault()) return std::unexpected(fault->hr);
    if (auto guid = parseGuid(text)) return *guid;
    // Like Windows, a text that is no class identifier is tried as a ProgID.
    if (const auto clsid = shared_->registered(text)) return *clsid;
    return std::unexpected(kCoEClassString);
}

HrResult<std::unique_ptr<Unknown>> AutomationStandin::coCreateInstance(const Guid& clsid, std::uint32_t context) {
    std::string progId;
    Factory make;
    {
        const auto call = shared_->begin("CoCreateInstance", std::to_string(context));
        if (!shared_->apartments.contains(std::this_thread::get_id())) return std::unexpected(kCoENotInitialized);
        if (const auto fault = call.fault()) return std::unexpected(fault->hr);
        const auto it = std::ranges::find(shared_->registry, clsid, &Shared::Entry::clsid);
        if (it == shared_->registry.end()) return std::unexpected(kRegDBEClassNotReg);
        progId = it->progId;
        make = it->make;
    }
    return std::make_unique<StandinUnknown>(shared_, make(), std::move(progId));
}

std::uint32_t AutomationStandin::userDefaultLCID() { return kLangEnglishUS; }

std::expected<std::u16string, std::uint32_t> AutomationStandin::formatMessage(std::uint32_t code,
                                                                              std::uint32_t languageId) {
    const auto lock = shared_->journal.lock();
    if (languageId == kLangEnglishUS && !shared_->usEnglish) return std::unexpected(kErrorResourceLangNotFound);
    const auto it = shared_->messages.find(code);
    if (it == shared_->messages.end()) return std::unexpected(kErrorMrMidNotFound);
    // FormatMessage fills a buffer of 300 units, terminator included.
    if (it->second.size() >= 300) return std::unexpected(kErrorInsufficientBuffer);
    return it->second;
}

std::string guidText(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

std::optional<Guid> parseGuid(std::string_view text) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    const std::string_view body = text.substr(1, 36);
    for (std::size_t i : {8u, 13u, 18u, 23u}) {
        if (body[i] != '-') return std::nullopt;
    }
    auto hexAt = [&](std::size_t at, std::size_t digits) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        const char* begin = body.data() + at;
        const auto [ptr, ec] = std::from_chars(begin, begin + digits, value, 16);
        if (ec != std::errc() || ptr != begin + digits) return std::nullopt;
        return value;
    };
    Guid g;
    const auto d1 = hexAt(0, 8);
    const auto d2 = hexAt(9, 4);
    const auto d3 = hexAt(14, 4);
    if (!d1 || !d2 || !d3) return std::nullopt;
    g.data1 = *d1;
    g.data2 = static_cast<std::uint16_t>(*d2);
    g.data3 = static_cast<std::uint16_t>(*d3);
    const std::size_t at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (std::size_t i = 0; i < 8; ++i) {
        const auto byte = hexAt(at[i], 2);
        if (!byte) return std::nullopt;
        g.data4[i] = static_cast<std::uint8_t>(*byte);
    }
    return g;
}

}  // namespace platform::standin
