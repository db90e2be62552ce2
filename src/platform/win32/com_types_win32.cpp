/*
 * Translates between the port's Guid and Variant and the Windows GUID and VARIANT: GUIDs by
 * copying each field, Variants by setting the matching VARIANT type and member.
 */
#include "platform/win32/com_types_win32.h"

#include <oleauto.h>

#include <cstddef>
#include <string>

namespace platform::win32 {

Guid toGuid(const GUID& c) {
    Guid g{c.Data1, c.Data2, c.Data3, {}};
    // The eight trailing bytes are copied one by one.
    for (std::size_t i = 0; i < 8; ++i) g.data4[i] = c.Data4[i];
    return g;
}

GUID toClsid(const Guid& g) {
    GUID c{g.data1, g.data2, g.data3, {}};
    for (std::size_t i = 0; i < 8; ++i) c.Data4[i] = g.data4[i];
    return c;
}

// Expects an initialised VARIANT: an empty Variant leaves it as it was. Any other unmapped type,
// or a failed BSTR allocation, returns false and leaves it untouched. A new BSTR belongs to the
// VARIANT and is freed by its VariantClear.
bool toVariant(const Variant& from, VARIANT& to) {
    switch (from.type()) {
    case kVtEmpty: return true;
    case kVtI2: to.vt = VT_I2; to.iVal = std::get<std::int16_t>(from.payload()); return true;
    case kVtI4: to.vt = VT_I4; to.lVal = std::get<std::int32_t>(from.payload()); return true;
    case kVtInt: to.vt = VT_INT; to.intVal = std::get<std::int32_t>(from.payload()); return true;
    case kVtUI4: to.vt = VT_UI4; to.ulVal = std::get<std::uint32_t>(from.payload()); return true;
    case kVtR8: to.vt = VT_R8; to.dblVal = std::get<double>(from.payload()); return true;
    case kVtBstr: {
        const auto& text = std::get<std::u16string>(from.payload());
        BSTR bstr = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
        if (bstr == nullptr) return false;
        to.vt = VT_BSTR;
        to.bstrVal = bstr;
        return true;
    }
    default: return false;
    }
}

}  // namespace platform::win32
