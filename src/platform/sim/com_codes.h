#pragma once

// HRESULTs of COM and OLE automation the way Windows spells them, for the
// simulated objects, which answer with them on both systems.

#include "platform/automation.h"

namespace platform::standin {

inline constexpr HResult kENoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kCoENotInitialized = static_cast<HResult>(0x800401F0);
inline constexpr HResult kCoEClassString = static_cast<HResult>(0x800401F3);
inline constexpr HResult kRegDBEClassNotReg = static_cast<HResult>(0x80040154);
inline constexpr HResult kRpcEWrongThread = static_cast<HResult>(0x8001010E);
inline constexpr HResult kRpcEDisconnected = static_cast<HResult>(0x80010108);
inline constexpr HResult kDispEMemberNotFound = static_cast<HResult>(0x80020003);
inline constexpr HResult kDispETypeMismatch = static_cast<HResult>(0x80020005);
inline constexpr HResult kDispEUnknownName = static_cast<HResult>(0x80020006);
inline constexpr HResult kDispENoNamedArgs = static_cast<HResult>(0x80020007);
inline constexpr HResult kDispEException = static_cast<HResult>(0x80020009);
inline constexpr HResult kDispEBadParamCount = static_cast<HResult>(0x8002000E);

}  // namespace platform::standin
