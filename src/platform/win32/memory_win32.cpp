#include <windows.h>

#include "platform/memory.h"

namespace platform {

// Committed pages are zero-filled on first touch. Large pages need a
// privilege a shop's user account does not hold.
void* allocateLarge(std::size_t bytes) noexcept {
    if (bytes == 0) {
        return nullptr;
    }
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void releaseLarge(void* at, std::size_t) noexcept {
    if (at != nullptr) {
        VirtualFree(at, 0, MEM_RELEASE);
    }
}

}  // namespace platform
