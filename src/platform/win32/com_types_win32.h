#pragma once

// The port's automation values as COM's own types, for the automation port
// and for COM servers built on the same values.

#include <windows.h>
#include <oaidl.h>

#include "platform/automation.h"

namespace platform::win32 {

[[nodiscard]] Guid toGuid(const GUID& guid);
[[nodiscard]] GUID toClsid(const Guid& guid);

// Fills an empty VARIANT; false for a kind that cannot be sent (objects and
// by-reference kinds, which no driver call of the system takes) and when no
// BSTR could be allocated.
[[nodiscard]] bool toVariant(const Variant& from, VARIANT& to);

}  // namespace platform::win32
