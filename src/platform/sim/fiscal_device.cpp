#include "platform/sim/fiscal_device.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "platform/files.h"

namespace platform::standin {

const FiscalSignatures& fiscalSignatures() {
    static const FiscalSignatures table = {
        {"Init", {kVtBstr, kVtI4, kVtI4}},
        {"GetParameter", {kVtI4}},
        {"FCancel", {}},
        {"NFFinish", {}},
        {"FBegin", {}},
        {"FStart", {kVtI4}},
        {"PrintLine", {kVtBstr}},
        {"FOperationEx", {kVtI4, kVtBstr, kVtR8, kVtBstr, kVtR8, kVtBstr, kVtI4, kVtI4}},
        {"FFinish3", {kVtBstr, kVtR8, kVtI4, kVtBstr, kVtR8, kVtI4, kVtBstr, kVtR8, kVtI4}},
        {"LastErrorFB", {}},
        {"GetErrorText", {kVtI4, kVtI4}},
        {"Close", {}},
    };
    return table;
}

namespace {

const std::map<std::int32_t, std::string>& builtinErrorTexts() {
    static const std::map<std::int32_t, std::string> table = {
        {kCodeReceiptOpen, "receipt already open"},
        {kCodeNoReceipt, "no receipt open"},
        {kCodeNotInitialised, "device not initialised"},
        {kCodeJournalFailed, "journal cannot be written"},
    };
    return table;
}

bool isResultCodeMethod(std::string_view m) {
    return m == "FCancel" || m == "NFFinish" || m == "FBegin" || m == "FStart" || m == "PrintLine" ||
           m == "FOperationEx" || m == "FFinish3";
}

std::int32_t i4(const Variant& v) { return std::get<std::int32_t>(v.payload()); }
double r8(const Variant& v) { return std::get<double>(v.payload()); }
std::string text(const Variant& v) { return toUtf8(std::get<std::u16string>(v.payload())); }

std::string nowText() {
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(
                                                    std::chrono::system_clock::now())));
}

// The receipt's content, as the journal and the state file both keep it.
void writeReceiptBody(json::Writer& w, const Receipt& r) {
    w.key("slip").integer(r.slip).key("lines").beginArray();
    for (const auto& line : r.lines) w.string(line);
    w.endArray()
        .key("title").string(r.title)
        .key("amount").real(r.amount)
        .key("currency").string(r.currency)
        .key("port").string(r.port)
        .key("speed").integer(r.speed);
}

std::string journalLine(const Receipt& r) {
    json::Writer w;
    w.beginObject().key("time").string(r.time);
    writeReceiptBody(w, r);
    w.key("result").string(r.result).endObject();
    auto out = w.result();
    return out ? *out + "\n" : std::string();
}

// --- configuration --------------------------------------------------------------

json::FieldReader int32Into(std::int32_t& out) {
    return [&out](const json::Value& v) -> json::FieldResult {
        std::int64_t wide = 0;
        auto read = json::int64Into(wide)(v);
        if (!read || wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max()) {
            return std::unexpected(json::Mismatch{"int32"});
        }
        out = static_cast<std::int32_t>(wide);
        return {};
    };
}

errors::Result<std::int64_t> integerIn(const json::Value& v, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    if (!json::int64Into(value)(v) || value < low || value > high) {
        return errors::fail(fmt::format("{} is no integer from {} to {}", v.kind == json::Kind::number ? v.text : std::string(json::kindName(v.kind)), low, high));
    }
    return value;
}

errors::Result<Variant> readVariant(const json::Value& v) {
    if (v.kind == json::Kind::string) return Variant::ofText(v.text);
    if (v.kind == json::Kind::number) {
        auto value = integerIn(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
        if (!value) return errors::forward(value);
        return Variant::ofI4(static_cast<std::int32_t>(*value));
    }
    std::string kind;
    bool byRef = false;
    json::Value value;
    auto read = json::readObject(v, {
                                        {"kind", json::stringInto(kind)},
                                        {"byRef", json::boolInto(byRef)},
                                        {"value", [&value](const json::Value& x) -> json::FieldResult {
                                             value = x;
                                             return {};
                                         }},
                                    });
    if (!read) return errors::forward(read);
    static const std::map<std::string, std::uint16_t, std::less<>> kinds = {
        {"EMPTY", kVtEmpty}, {"I2", kVtI2}, {"I4", kVtI4}, {"INT", kVtInt},
        {"UI4", kVtUI4}, {"R8", kVtR8}, {"BSTR", kVtBstr},
    };
    const auto it = kinds.find(kind);
    if (it == kinds.end()) return errors::fail(fmt::format("unknown VARIANT kind \"{}\"", kind));
    if (byRef) return Variant::ofType(static_cast<std::uint16_t>(it->second | kVtByRef));
    switch (it->second) {
    case kVtEmpty: return Variant();
    case kVtBstr:
        if (value.kind != json::Kind::string) return errors::fail("a BSTR value must be a text");
        return Variant::ofText(value.text);
    case kVtR8: {
        double real = 0;
        if (!json::doubleInto(real)(value)) return errors::fail("an R8 value must be a number");
        return Variant::ofR8(real);
    }
    case kVtI2: {
        auto n = integerIn(value, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max());
        if (!n) return errors::forward(n);
        return Variant::ofI2(static_cast<std::int16_t>(*n));
    }
    case kVtUI4: {
        auto n = integerIn(value, 0, std::numeric_limits<std::uint32_t>::max());
        if (!n) return errors::forward(n);
        return Variant::ofUI4(static_cast<std::uint32_t>(*n));
    }
    default: {
        auto n = integerIn(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
        if (!n) return errors::forward(n);
        const auto i = static_cast<std::int32_t>(*n);
        return it->second == kVtInt ? Variant::ofInt(i) : Variant::ofI4(i);
    }
    }
}

json::FieldReader variantInto(Variant& out) {
    return [&out](const json::Value& v) -> json::FieldResult {
        auto read = readVariant(v);
        if (!read) return errors::forward(read);
        out = std::move(*read);
        return {};
    };
}

json::FieldReader resultsInto(std::map<std::string, std::int32_t, std::less<>>& out) {
    return [&out](const json::Value& v) -> json::FieldResult {
        if (v.kind != json::Kind::object) return std::unexpected(json::Mismatch{"object"});
        for (const auto& [method, code] : v.members) {
            if (!fiscalSignatures().contains(method)) return errors::fail(errors::Error(fmt::format("results: unknown method \"{}\"", method)));
            auto n = integerIn(code, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
            if (!n) return errors::fail(errors::Error::wrap("results: " + method, n.error()));
            out[method] = static_cast<std::int32_t>(*n);
        }
        return {};
    };
}

json::FieldReader errorTextsInto(std::map<std::int32_t, Variant>& out) {
    return [&out](const json::Value& v) -> json::FieldResult {
        if (v.kind != json::Kind::object) return std::unexpected(json::Mismatch{"object"});
        for (const auto& [key, text] : v.members) {
            std::int32_t code = 0;
            const auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), code);
            if (ec != std::errc() || ptr != key.data() + key.size()) {
                return errors::fail(errors::Error(fmt::format("errorTexts: \"{}\" is no result code", key)));
            }
            auto value = readVariant(text);
            if (!value) return errors::fail(errors::Error::wrap("errorTexts: " + key, value.error()));
            out[code] = std::move(*value);
        }
        return {};
    };
}

json::FieldReader exceptionsInto(std::map<std::string, std::string, std::less<>>& out) {
    return [&out](const json::Value& v) -> json::FieldResult {
        if (v.kind != json::Kind::object) return std::unexpected(json::Mismatch{"object"});
        for (const auto& [method, description] : v.members) {
            if (!fiscalSignatures().contains(method)) {
                return errors::fail(errors::Error(fmt::format("exceptions: unknown method \"{}\"", method)));
            }
            if (description.kind != json::Kind::string) {
                return errors::fail(errors::Error(fmt::format("exceptions: {}: a description must be a text", method)));
            }
            out[method] = description.text;
        }
        return {};
    };
}

json::FieldReader linesInto(std::vector<std::string>& out) {
    return [&out](const json::Value& v) -> json::FieldResult {
        if (v.kind != json::Kind::array) return std::unexpected(json::Mismatch{"array"});
        out.clear();
        for (const auto& item : v.items) {
            if (item.kind != json::Kind::string) return std::unexpected(json::Mismatch{"string"});
            out.push_back(item.text);
        }
        return {};
    };
}

errors::Result<FiscalPrinter::State> readState(const json::Value& v) {
    FiscalPrinter::State state;
    Receipt& r = state.current;
    auto read = json::readObject(v, {
                                        {"open", int32Into(state.open)},
                                        {"receipt", json::objectInto([&r] {
                                             return std::vector<json::Field>{
                                                 {"slip", int32Into(r.slip)},
                                                 {"lines", linesInto(r.lines)},
                                                 {"title", json::stringInto(r.title)},
                                                 {"amount", json::doubleInto(r.amount)},
                                                 {"currency", json::stringInto(r.currency)},
                                                 {"port", json::stringInto(r.port)},
                                                 {"speed", int32Into(r.speed)},
                                             };
                                         })},
                                    });
    if (!read) return errors::forward(read);
    return state;
}

std::string stateText(const FiscalPrinter::State& state) {
    json::Writer w;
    w.beginObject().key("open").integer(state.open).key("receipt").beginObject();
    writeReceiptBody(w, state.current);
    w.endObject().endObject();
    auto out = w.result();
    return out ? *out + "\n" : std::string();
}

}  // namespace

errors::Result<FiscalPrinterConfig> readFiscalPrinterConfig(const json::Value& section) {
    FiscalPrinterConfig config;
    auto read = json::readObject(section, {
                                              {"registered", json::boolInto(config.registered)},
                                              {"condition", int32Into(config.condition)},
                                              {"init", variantInto(config.init)},
                                              {"results", resultsInto(config.results)},
                                              {"detail", int32Into(config.detail)},
                                              {"errorTexts", errorTextsInto(config.errorTexts)},
                                              {"openReceipt", int32Into(config.openReceipt)},
                                              {"exceptions", exceptionsInto(config.exceptions)},
                                          });
    if (!read) return errors::fail(errors::Error::wrap("fiscalPrinter", read.error()));
    return config;
}

FiscalPrinter::FiscalPrinter(FiscalPrinterConfig config, std::filesystem::path journal, std::filesystem::path state)
    : config_(std::move(config)), journal_(std::move(journal)), stateFile_(std::move(state)) {
    state_.open = config_.openReceipt;
}

void FiscalPrinter::queue(std::string method, Answer answer) {
    std::lock_guard lock(mu_);
    queues_[std::move(method)].push_back(std::move(answer));
}

void FiscalPrinter::queueParameter(std::int32_t number, Answer answer) {
    std::lock_guard lock(mu_);
    parameterQueues_[number].push_back(std::move(answer));
}

std::int32_t FiscalPrinter::openReceipt() const {
    std::lock_guard lock(mu_);
    return state_.open;
}

std::vector<Receipt> FiscalPrinter::receipts() const {
    std::lock_guard lock(mu_);
    return receipts_.entries();
}

Invoked FiscalPrinter::handle(Session& session, std::string_view method, std::uint16_t flags,
                              std::span<const Variant> args, std::span<const DispId> named) {
    if ((flags & kDispatchMethod) == 0) return Invoked{kDispEMemberNotFound, {}, {}};
    if (!named.empty()) return Invoked{kDispENoNamedArgs, {}, {}};
    const auto signature = fiscalSignatures().find(method);
    if (signature == fiscalSignatures().end()) return Invoked{kDispEMemberNotFound, {}, {}};
    const auto& kinds = signature->second;
    if (args.size() != kinds.size()) return Invoked{kDispEBadParamCount, {}, {}};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (args[i].type() != kinds[i]) return Invoked{kDispETypeMismatch, {}, {}};
    }
    std::lock_guard lock(mu_);
    if (auto loaded = loadState(); !loaded) return Invoked{kDispEException, {}, toUtf16(loaded.error().text())};
    Answer answer = scripted(method, args).value_or(defaultAnswer(session, method, args));
    apply(session, method, args, answer);
    if (auto saved = saveState(); !saved) return Invoked{kDispEException, {}, toUtf16(saved.error().text())};
    return Invoked{answer.hr, std::move(answer.value), std::move(answer.description)};
}

std::optional<Answer> FiscalPrinter::scripted(std::string_view method, std::span<const Variant> args) {
    auto take = [](std::deque<Answer>& q) -> std::optional<Answer> {
        if (q.empty()) return std::nullopt;
        Answer a = std::move(q.front());
        q.pop_front();
        return a;
    };
    if (method == "GetParameter") {
        if (auto it = parameterQueues_.find(i4(args[0])); it != parameterQueues_.end()) {
            if (auto a = take(it->second)) return a;
        }
    }
    if (auto it = queues_.find(method); it != queues_.end()) return take(it->second);
    return std::nullopt;
}

Answer FiscalPrinter::defaultAnswer(const Session& session, std::string_view method,
                                    std::span<const Variant> args) const {
    if (auto it = config_.exceptions.find(method); it != config_.exceptions.end()) {
        return Answer::failure(kDispEException, toUtf16(it->second));
    }
    if (method == "Init") return Answer::of(config_.init);
    if (method == "Close") return Answer::code(0);
    if (method == "LastErrorFB") return Answer::code(config_.detail);
    if (method == "GetErrorText") {
        const std::int32_t code = i4(args[0]);
        if (auto it = config_.errorTexts.find(code); it != config_.errorTexts.end()) return Answer::of(it->second);
        if (auto it = builtinErrorTexts().find(code); it != builtinErrorTexts().end()) {
            return Answer::of(Variant::ofText(it->second));
        }
        return Answer::of(Variant::ofText(fmt::format("unknown error {}", code)));
    }
    if (!session.initialized) return Answer::code(kCodeNotInitialised);
    if (method == "GetParameter") {
        switch (i4(args[0])) {
        case 1081: return Answer::code(config_.condition);
        case 1015: return Answer::code(state_.open);
        default: return Answer::code(0);
        }
    }
    if ((method == "FBegin" || method == "FStart") && state_.open != 0) return Answer::code(kCodeReceiptOpen);
    if ((method == "PrintLine" || method == "FOperationEx" || method == "FFinish3") && state_.open != 1) {
        return Answer::code(kCodeNoReceipt);
    }
    const auto it = config_.results.find(method);
    return Answer::code(it == config_.results.end() ? 0 : it->second);
}

bool FiscalPrinter::passes(const Answer& answer) const {
    if (answer.hr != 0) return false;
    const auto code = answer.value.asI4();
    if (!code) return false;
    return (*code >= 0 && *code <= 2) || (*code == 1012 && (config_.detail == 0 || config_.detail == 12));
}

void FiscalPrinter::apply(Session& session, std::string_view method, std::span<const Variant> args, Answer& answer) {
    if (method == "Close") {
        session.initialized = false;
        return;
    }
    if (method == "Init") {
        if (answer.hr == 0 && answer.value.asI4() == 0) {
            session = Session{true, text(args[0]), i4(args[1])};
        }
        return;
    }
    if (!isResultCodeMethod(method) || !passes(answer)) return;
    if (method == "FBegin" || method == "FStart") {
        state_.open = 1;
        state_.current = Receipt{};
        state_.current.port = session.port;
        state_.current.speed = session.speed;
    } else if (method == "PrintLine") {
        state_.current.lines.push_back(text(args[0]));
    } else if (method == "FOperationEx") {
        state_.current.slip = i4(args[0]);
        state_.current.title = text(args[1]);
        state_.current.amount = r8(args[4]);
        state_.current.currency = text(args[5]);
    } else if (method == "FFinish3") {
        if (!finish("printed")) answer = Answer::code(kCodeJournalFailed);
    } else if (method == "FCancel" && state_.open == 1) {
        (void)finish("cancelled");  // a cancelled receipt is gone whether or not the journal takes it
    } else if (method == "NFFinish" && state_.open == 2) {
        state_.open = 0;
    }
}

bool FiscalPrinter::finish(std::string result) {
    Receipt receipt = state_.current;
    receipt.time = nowText();
    receipt.result = std::move(result);
    const bool printed = receipt.result == "printed";
    if (!journal_.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(journal_.parent_path(), ec);
        std::ofstream out(journal_, std::ios::app | std::ios::binary);
        out << journalLine(receipt);
        out.flush();
        if (!out && printed) return false;
    }
    receipts_.push(std::move(receipt));
    state_.open = 0;
    state_.current = Receipt{};
    return true;
}

errors::Status FiscalPrinter::loadState() {
    if (stateFile_.empty()) return {};
    std::ifstream in(stateFile_, std::ios::binary);
    if (!in) {
        // No file yet: the device is as the configuration finds it.
        std::error_code ec;
        if (!std::filesystem::exists(stateFile_, ec) && !ec) return {};
        return errors::fail(fmt::format("device state {}: cannot be read", platform::textOf(stateFile_)));
    }
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto value = json::parse(content);
    if (!value) return errors::fail(errors::Error::wrap("device state " + platform::textOf(stateFile_), value.error()));
    auto state = readState(*value);
    if (!state) return errors::fail(errors::Error::wrap("device state " + platform::textOf(stateFile_), state.error()));
    state_ = std::move(*state);
    return {};
}

errors::Status FiscalPrinter::saveState() const {
    if (stateFile_.empty()) return {};
    std::ofstream out(stateFile_, std::ios::trunc | std::ios::binary);
    out << stateText(state_);
    out.flush();
    if (!out) return errors::fail(fmt::format("device state {}: cannot be written", platform::textOf(stateFile_)));
    return {};
}

}  // namespace platform::standin
