#include "app/service_config.h"

#include <system_error>

#include <fmt/format.h>

#include "app/file_text.h"
#include "json/json.h"
#include "logging/logger.h"
#include "platform/files.h"

namespace app {

namespace {

errors::Result<std::filesystem::path> pathValue(const json::Value& value, std::string_view key,
                                                const std::filesystem::path& folder) {
    if (value.kind != json::Kind::string || value.text.empty()) {
        return errors::fail(fmt::format("{}: a non-empty string is needed", key));
    }
    const std::filesystem::path path = platform::pathOf(value.text);
    return path.is_absolute() ? path : folder / path;
}

// "scheme://host" or "scheme://host:port", exactly as a browser sends it in "Origin".
bool isOrigin(std::string_view origin) {
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (const char c : origin.substr(0, sep)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    const std::string_view host = origin.substr(sep + 3);
    return !host.empty() && host.find_first_of("/?# ") == std::string_view::npos;
}

errors::Result<std::set<std::string>> originsValue(const json::Value& value) {
    if (value.kind != json::Kind::array) return errors::fail("allowedOrigins: an array of strings is needed");
    std::set<std::string> origins;
    for (const json::Value& item : value.items) {
        if (item.kind != json::Kind::string) return errors::fail("allowedOrigins: an array of strings is needed");
        if (!isOrigin(item.text)) {
            return errors::fail(fmt::format("allowedOrigins: {} is no origin (scheme://host[:port])",
                                            logging::quote(item.text)));
        }
        origins.insert(item.text);
    }
    return origins;
}

}  // namespace

ServiceConfig defaultServiceConfig(const std::filesystem::path& mainDir) {
    ServiceConfig config;
    config.tlsCertFile = mainDir / "tls" / "cert.pem";
    config.tlsKeyFile = mainDir / "tls" / "key.pem";
    return config;
}

errors::Result<ServiceConfig> parseServiceConfig(std::string_view text, const std::filesystem::path& folder,
                                                 ServiceConfig config) {
    const auto document = json::parse(text);
    if (!document) return errors::forward(document);
    if (document->kind != json::Kind::object) return errors::fail("a JSON object is needed");
    for (const auto& [key, value] : document->members) {
        const bool known = key == "allowedOrigins" || key == "tlsCertFile" || key == "tlsKeyFile" || key == "terminalFile";
        if (!known) return errors::fail(fmt::format("unknown key {}", logging::quote(key)));
        // As everywhere in the system's JSON, null leaves the default.
        if (value.kind == json::Kind::null) continue;
        if (key == "allowedOrigins") {
            auto origins = originsValue(value);
            if (!origins) return errors::forward(origins);
            config.allowedOrigins = std::move(*origins);
            continue;
        }
        std::filesystem::path* target = key == "tlsCertFile"  ? &config.tlsCertFile
                                        : key == "tlsKeyFile" ? &config.tlsKeyFile
                                                              : &config.terminalFile;
        auto path = pathValue(value, key, folder);
        if (!path) return errors::forward(path);
        *target = std::move(*path);
    }
    return config;
}

errors::Result<ServiceConfig> loadServiceConfig(const std::string& mainDir) {
    const std::filesystem::path folder = platform::pathOf(mainDir);
    const std::filesystem::path file = folder / kServiceConfigFileName;
    ServiceConfig defaults = defaultServiceConfig(folder);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return defaults;
    const auto text = readWholeFile(file);
    if (!text) return errors::forward(text);
    auto config = parseServiceConfig(*text, folder, std::move(defaults));
    if (!config) {
        return errors::fail(errors::Error::wrap(fmt::format("reading {}", platform::textOf(file)), config.error()));
    }
    return config;
}

}  // namespace app
