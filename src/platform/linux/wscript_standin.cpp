#include "platform/linux/wscript_standin.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "ascii/ascii.h"
#include "json/json.h"
#include "platform/linux/output.h"
#include "platform/utf16.h"
#include "handles/unique_any.h"

namespace platform::standin {

namespace {

inline constexpr std::uint16_t kDispatchPropertyGet = 2;

// Member names are found without regard to case, as IDispatch does; the known
// properties are kept under their own spelling.
std::string canonical(std::string_view name) {
    static constexpr std::string_view known[] = {"Arguments",    "Description", "Hotkey",      "IconLocation",
                                                 "RelativePath", "TargetPath",  "WindowStyle", "WorkingDirectory"};
    for (std::string_view k : known) {
        if (ascii::equalIgnoringCase(k, name)) return std::string(k);
    }
    return std::string(name);
}

std::string valueText(const Variant& v) {
    if (const std::u16string* text = v.asBstr()) return toUtf8(*text);
    return describe(v);
}

errors::Result<std::string> readWhole(const std::filesystem::path& path) {
    handles::UniqueAny<std::FILE*, std::fclose> in(std::fopen(path.c_str(), "rb"));
    if (!in) return std::unexpected(errors::fileError("open", path.string(), errno));
    std::string text;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, in.get())) text.append(buf, n);
    if (std::ferror(in.get())) return std::unexpected(errors::fileError("read", path.string(), errno));
    return text;
}

class ShortcutObject final : public SimObject {
public:
    ShortcutObject(std::shared_ptr<WScriptShell> shell, std::filesystem::path path, ShortcutRecord loaded)
        : shell_(std::move(shell)), path_(std::move(path)) {
        for (auto& [name, value] : loaded) properties_.emplace(name, Variant::ofText(value));
    }

    bool hasMember(std::string_view) const override { return true; }

    Invoked invoke(std::string_view method, std::uint16_t flags, std::span<const Variant> args,
                   std::span<const DispId> named) override {
        if (ascii::equalIgnoringCase(method, "Save")) {
            if ((flags & kDispatchMethod) == 0) return Invoked{kDispEMemberNotFound, {}, {}};
            if (!args.empty()) return Invoked{kDispEBadParamCount, {}, {}};
            return save();
        }
        std::lock_guard lock(mu_);
        if ((flags & kDispatchPropertyPut) != 0) {
            if (args.size() != 1 || named.size() != 1 || named[0] != kDispIdPropertyPut) {
                return Invoked{kDispEBadParamCount, {}, {}};
            }
            properties_.insert_or_assign(canonical(method), args[0]);
            return {};
        }
        if ((flags & kDispatchPropertyGet) != 0) {
            const auto it = properties_.find(canonical(method));
            return Invoked{0, it != properties_.end() ? it->second : Variant::ofText(""), {}};
        }
        return Invoked{kDispEMemberNotFound, {}, {}};
    }

private:
    Invoked save() {
        ShortcutRecord record;
        {
            std::lock_guard lock(mu_);
            for (const auto& [name, value] : properties_) record.emplace(name, valueText(value));
        }
        auto text = json::Writer().stringMap(record).result();
        if (!text) return Invoked{kDispETypeMismatch, {}, {}};
        std::error_code ec;
        if (!std::filesystem::is_directory(path_.parent_path().empty() ? "." : path_.parent_path(), ec)) {
            return Invoked{kEPathNotFound, {}, {}};
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
        if (!writeWhole(path_, std::span(bytes, text->size()))) return Invoked{kEAccessDenied, {}, {}};
        shell_->noteSaved(path_.string());
        return {};
    }

    std::shared_ptr<WScriptShell> shell_;
    std::filesystem::path path_;
    std::mutex mu_;
    std::map<std::string, Variant> properties_;
};

class ShellObject final : public SimObject {
public:
    explicit ShellObject(std::shared_ptr<WScriptShell> shell) : shell_(std::move(shell)) {}

    bool hasMember(std::string_view name) const override { return ascii::equalIgnoringCase(name, "CreateShortcut"); }

    Invoked invoke(std::string_view, std::uint16_t flags, std::span<const Variant> args,
                   std::span<const DispId> named) override {
        if ((flags & kDispatchMethod) == 0) return Invoked{kDispEMemberNotFound, {}, {}};
        if (!named.empty()) return Invoked{kDispENoNamedArgs, {}, {}};
        if (args.size() != 1) return Invoked{kDispEBadParamCount, {}, {}};
        const std::u16string* path = args[0].asBstr();
        if (path == nullptr) return Invoked{kDispETypeMismatch, {}, {}};
        const std::filesystem::path file = toUtf8(*path);
        // An existing shortcut is loaded, as the shell does; anything else is a new one.
        auto loaded = readShortcut(file);
        auto shortcut = std::make_shared<ShortcutObject>(shell_, file, loaded ? std::move(*loaded) : ShortcutRecord{});
        return Invoked{0, Variant::ofObject(shell_->wrap(std::move(shortcut))), {}};
    }

private:
    std::shared_ptr<WScriptShell> shell_;
};

}  // namespace

errors::Result<ShortcutRecord> readShortcut(const std::filesystem::path& path) {
    auto text = readWhole(path);
    if (!text) return errors::forward(text);
    const auto fail = [&](const errors::Error& e) {
        return errors::fail(errors::Error::wrap("reading " + path.string(), e));
    };
    auto value = json::parse(*text);
    if (!value) return fail(value.error());
    if (value->kind != json::Kind::object) return fail(errors::Error("a shortcut is a JSON object"));
    ShortcutRecord record;
    for (const auto& [name, member] : value->members) {
        if (member.kind != json::Kind::string) return fail(errors::Error("property " + name + " is no text"));
        record.insert_or_assign(name, member.text);
    }
    return record;
}

WScriptShell::WScriptShell(AutomationStandin& automation) : automation_(automation) {}

std::vector<std::string> WScriptShell::saved() const {
    std::lock_guard lock(mu_);
    return saved_.entries();
}

std::shared_ptr<SimObject> WScriptShell::connect() { return std::make_shared<ShellObject>(shared_from_this()); }

void WScriptShell::noteSaved(std::string path) {
    std::lock_guard lock(mu_);
    saved_.push(std::move(path));
}

std::shared_ptr<Dispatch> WScriptShell::wrap(std::shared_ptr<SimObject> object) {
    return automation_.wrap(std::move(object), "WshShortcut");
}

std::shared_ptr<WScriptShell> installWScriptShell(AutomationStandin& automation) {
    automation.setMessage(static_cast<std::uint32_t>(kEPathNotFound), u"The system cannot find the path specified.\r\n");
    automation.setMessage(static_cast<std::uint32_t>(kEAccessDenied), u"Access is denied.\r\n");
    auto shell = std::make_shared<WScriptShell>(automation);
    automation.registerObject(std::string(kWScriptProgId), kWScriptClsid, [shell] { return shell->connect(); });
    return shell;
}

}  // namespace platform::standin
