#include <sys/mman.h>

#include "platform/memory.h"

namespace platform {

void* allocateLarge(std::size_t bytes) noexcept {
    if (bytes == 0) {
        return nullptr;
    }
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
        return nullptr;
    }
    // Transparent huge pages where the system gives them only when asked.
    (void)madvise(at, bytes, MADV_HUGEPAGE);
    return at;
}

void releaseLarge(void* at, std::size_t bytes) noexcept {
    if (at != nullptr) {
        munmap(at, bytes);
    }
}

}  // namespace platform
