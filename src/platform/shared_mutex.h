#pragma once

// A reader/writer lock that excludes on both systems. On Windows the C++
// library's std::shared_mutex sits on the MinGW thread library's rwlock,
// which lets a writer in beside readers or another writer under contention;
// there the system's own slim reader/writer lock is used instead.
// The members keep the standard names so that std::unique_lock and
// std::shared_lock take it.

#ifdef _WIN32

namespace platform {

class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;
    void lock_shared() noexcept;
    bool try_lock_shared() noexcept;
    void unlock_shared() noexcept;

private:
    // The system's lock is one pointer-sized word, zero when free; it needs
    // no clean-up.
    void* state_ = nullptr;
};

}  // namespace platform

#else

#include <shared_mutex>

namespace platform {

using SharedMutex = std::shared_mutex;

}  // namespace platform

#endif
