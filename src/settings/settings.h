#pragma once

// The settings record and its JSON form, shared by the settings file and the
// settings requests.

#include <string>
#include <string_view>

#include "errors/error.h"
#include "settings/raso_settings.h"

namespace settings {

// Only the exact text "CENTER" centres a page; any other text aligns it left.
using Alignment = std::string;

struct Settings {
    std::string printer;   // empty: the system's default printer
    Alignment align = "LEFT";
    double offset = 0;     // left offset of the page image, millimetres
    raso::RasoSettings raso;

    friend bool operator==(const Settings&, const Settings&) = default;
};

[[nodiscard]] Settings defaultSettings();

// Reads a JSON text over the record, changing it in place: keys present
// overwrite their fields (the raso object key by key), absent keys and nulls
// leave them. A text that is not one well-formed value changes nothing and is
// the error; a value of the wrong kind leaves its field while the other keys
// are still read, and the first such mismatch is the error. Readers that must
// not keep a partial result read into a copy.
[[nodiscard]] errors::Status readSettingsJson(std::string_view text, Settings& s);

// Compact JSON: printer, align, offset, raso {enabled, port, baud}. Fails only
// for an offset that is not a finite number.
[[nodiscard]] errors::Result<std::string> toJson(const Settings& s);

}  // namespace settings
