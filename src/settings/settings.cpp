#include "settings/settings.h"

#include <vector>

#include "json/json.h"

namespace settings {

namespace {

std::vector<json::Field> rasoFields(raso::RasoSettings& r) {
    return {
        {"enabled", json::boolInto(r.enabled)},
        {"port", json::stringInto(r.port)},
        {"baud", json::int64Into(r.baud)},
    };
}

std::vector<json::Field> settingsFields(Settings& s) {
    return {
        {"printer", json::stringInto(s.printer)},
        {"align", json::stringInto(s.align)},
        {"offset", json::doubleInto(s.offset)},
        {"raso", json::objectInto([&r = s.raso] { return rasoFields(r); })},
    };
}

}  // namespace

Settings defaultSettings() { return Settings{}; }

errors::Status readSettingsJson(std::string_view text, Settings& s) {
    auto value = json::parse(text, json::Mode::whole);
    if (!value) return errors::forward(value);
    return json::readObject(*value, settingsFields(s));
}

errors::Result<std::string> toJson(const Settings& s) {
    json::Writer w;
    w.beginObject();
    w.key("printer").string(s.printer);
    w.key("align").string(s.align);
    w.key("offset").real(s.offset);
    w.key("raso").beginObject();
    w.key("enabled").boolean(s.raso.enabled);
    w.key("port").string(s.raso.port);
    w.key("baud").integer(s.raso.baud);
    w.endObject();
    w.endObject();
    return w.result();
}

}  // namespace settings
