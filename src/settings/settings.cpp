#include "settings/settings.h"

#include <vector>

#include "json/json.h"

namespace settings {

namespace {

std::vector<json::Field> rasoFields(raso::RasoSettings& r) {
    return {
        {"enabled", json::boolInto(r.Enabled)},
        {"port", json::stringInto(r.Port)},
        {"baud", json::int64Into(r.Baud)},
    };
}

std::vector<json::Field> settingsFields(Settings& s) {
    return {
        {"printer", json::stringInto(s.Printer)},
        {"align", json::stringInto(s.Align)},
        {"offset", json::doubleInto(s.Offset)},
        {"raso", json::objectInto([&r = s.Raso] { return rasoFields(r); })},
    };
}

}  // namespace

Settings defaultSettings() { return Settings{}; }

errors::Status readSettingsJSON(std::string_view text, Settings& s) {
    auto value = json::parse(text, json::Mode::whole);
    if (!value) return errors::forward(value);
    return json::readObject(*value, settingsFields(s));
}

errors::Result<std::string> toJSON(const Settings& s) {
    json::Writer w;
    w.beginObject();
    w.key("printer").string(s.Printer);
    w.key("align").string(s.Align);
    w.key("offset").real(s.Offset);
    w.key("raso").beginObject();
    w.key("enabled").boolean(s.Raso.Enabled);
    w.key("port").string(s.Raso.Port);
    w.key("baud").integer(s.Raso.Baud);
    w.endObject();
    w.endObject();
    return w.result();
}

}  // namespace settings
