#pragma once

// Request bodies as they arrive, held within bounds for the whole process. A
// body stays in memory while it is small and the bound on bodies in memory
// has room; beyond that it goes on to a temporary file of its own, and the
// files together have a bound too. A body that cannot be held within the
// bounds is refused rather than waited for: there are no time-outs, so a body
// that waited for room could wait for ever, and so could its client.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/files.h"

namespace http {

struct Request;

// What every server of the process holds of request bodies at once.
struct BodyBounds {
    // Bytes of every body in memory together.
    std::size_t memory = std::size_t{32} << 20;  // 32 MiB
    // A body larger than this goes to a file: a JSON document at its limit
    // (1 MiB) stays in memory, a document to print of more does not.
    std::size_t perBody = std::size_t{1} << 20;  // 1 MiB
    // Bytes of every body in a temporary file together: eight documents at
    // their limit of 256 MiB.
    std::uint64_t files = std::uint64_t{2} << 30;  // 2 GiB
    // Where the files go; empty: the system's temporary folder.
    std::string folder;
};

// Why a body was refused when the bounds could not hold it, answered 503:
// "too many request bodies under way".
[[nodiscard]] const errors::Error& errBodiesBusy();

// Accounts for the bodies of the servers that share it, under its bounds.
// Thread-safe.
class BodyBudget {
public:
    explicit BodyBudget(BodyBounds bounds = {});
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // The process's own, which a server uses unless it is given another.
    [[nodiscard]] static BodyBudget& process();

    struct Usage {
        std::uint64_t memory = 0;  // bytes reserved for bodies in memory
        std::uint64_t files = 0;   // bytes written to temporary files
        std::size_t fileCount = 0;
    };
    [[nodiscard]] Usage usage() const;
    [[nodiscard]] const BodyBounds& bounds() const { return bounds_; }

private:
    friend class BodyFile;
    friend class BodyReceiver;
    friend class MemoryShare;

    // Counts `bytes` more in `used` (a member of usage_), unless that goes beyond `bound`.
    [[nodiscard]] bool take(std::uint64_t& used, std::uint64_t bound, std::uint64_t bytes);
    void give(std::uint64_t& used, std::uint64_t bytes);
    [[nodiscard]] bool takeMemory(std::size_t bytes);
    void giveMemory(std::size_t bytes);
    [[nodiscard]] bool takeFileBytes(std::uint64_t bytes);
    void giveFileBytes(std::uint64_t bytes);
    void countFile(int change);

    const BodyBounds bounds_;
    mutable std::mutex mu_;
    Usage usage_;
};

// A body's share of the memory bound, given back when the share is dropped.
class MemoryShare {
public:
    MemoryShare(BodyBudget& budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    ~MemoryShare() { budget_.giveMemory(bytes_); }
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;

private:
    BodyBudget& budget_;
    std::size_t bytes_;
};

// A request body in a temporary file of its own ("dockhand-body-*.tmp"),
// open for this process alone, removed when the last request that holds it is
// gone. A process that dies leaves its files behind.
class BodyFile {
public:
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    [[nodiscard]] std::uint64_t size() const { return size_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Exactly buffer.size() bytes from the offset, from any thread.
    [[nodiscard]] errors::Status readAt(std::uint64_t offset, std::span<char> buffer) const;

private:
    friend class BodyReceiver;
    BodyFile(BodyBudget& budget, platform::File file, std::string path)
        : budget_(budget), file_(std::move(file)), path_(std::move(path)) {}

    BodyBudget& budget_;
    // Reads at an offset leave no state in the file: const for readers.
    mutable platform::File file_;
    std::string path_;
    std::uint64_t size_ = 0;
};

// One body as it arrives. Bytes go to memory while the body is within
// perBody and the memory bound has room, to its file beyond; a failure to
// hold them fails the append, and the body is then dropped. Dropping the
// receiver gives everything back, so a body cut short costs nothing once
// its connection or stream has ended.
class BodyReceiver {
public:
    // `declared`: the length the head announced, when it did.
    BodyReceiver(BodyBudget& budget, std::optional<std::uint64_t> declared);
    ~BodyReceiver();
    BodyReceiver(const BodyReceiver&) = delete;
    BodyReceiver& operator=(const BodyReceiver&) = delete;

    // Fails with errBodiesBusy when the bounds cannot hold the bytes, or
    // with "storing request body: ..." when the file cannot be written.
    [[nodiscard]] errors::Status append(std::string_view bytes);
    // Hands the whole body to the request: `body` and its memory share, or
    // its file.
    void deliver(Request& request);

    [[nodiscard]] std::uint64_t size() const { return size_; }

private:
    [[nodiscard]] bool grow(std::size_t capacity);
    [[nodiscard]] bool keepInMemory(std::string_view bytes);
    [[nodiscard]] errors::Status moveToFile();
    [[nodiscard]] errors::Status writeToFile(std::string_view bytes);

    BodyBudget& budget_;
    std::string memory_;
    std::size_t reserved_ = 0;  // memory_'s capacity, taken from the budget
    std::shared_ptr<BodyFile> file_;
    std::uint64_t size_ = 0;
};

// The whole body as text, read from its file where it went to one: for small
// bodies (a JSON document), which a file holds only while memory is short.
// A body that could not be read whole fails with the read's failure
// (Request::bodyError).
[[nodiscard]] errors::Result<std::string> wholeBody(const Request& request);

}  // namespace http
