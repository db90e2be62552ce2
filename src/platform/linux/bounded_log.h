#pragma once

// What a stand-in records of the calls made to it, for tests to read back.
// The service runs on the stand-ins for as long as the terminal is up, so a
// record keeps only the most recent entries: its memory stays bounded however
// long the program serves, while a test's scenario fits many times over.

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace platform::standin {

// Entries each record keeps. A print job of a few dozen pages makes a few
// hundred printer calls; a receipt a few dozen driver calls.
inline constexpr std::size_t kLogCapacity = 4096;

// Not synchronised: its owner guards it with its own lock.
template <class T>
class BoundedLog {
public:
    void push(T entry) {
        if (entries_.size() == kLogCapacity) entries_.pop_front();
        entries_.push_back(std::move(entry));
    }
    // The newest entry; the log must not be empty.
    [[nodiscard]] T& back() { return entries_.back(); }
    [[nodiscard]] std::vector<T> entries() const { return {entries_.begin(), entries_.end()}; }
    [[nodiscard]] auto begin() const { return entries_.begin(); }
    [[nodiscard]] auto end() const { return entries_.end(); }
    void clear() { entries_.clear(); }

private:
    std::deque<T> entries_;
};

}  // namespace platform::standin
