#include "http/body.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "http/message.h"

namespace http {

namespace {

// Where a body without a declared length starts, before it doubles.
constexpr std::size_t kFirstCapacity = 4096;

// A name no other file of this or another run picks: a random number drawn
// once per process and a counter.
std::string bodyFileName(const std::string& folder) {
    static const std::uint64_t run = [] {
        std::random_device random;
        return (std::uint64_t{random()} << 32) ^ random();
    }();
    static std::atomic<std::uint64_t> counter{0};
    return platform::joinPath(folder, fmt::format("dockhand-body-{:016x}-{}.tmp", run, counter.fetch_add(1)));
}

}  // namespace

const errors::Error& errBodiesBusy() {
    static const errors::Error busy("too many request bodies under way");
    return busy;
}

BodyBudget::BodyBudget(BodyBounds bounds) : bounds_(std::move(bounds)) {}

BodyBudget& BodyBudget::process() {
    static BodyBudget budget;
    return budget;
}

BodyBudget::Usage BodyBudget::usage() const {
    std::lock_guard lock(mu_);
    return usage_;
}

bool BodyBudget::take(std::uint64_t& used, std::uint64_t bound, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    if (bytes > bound - used) return false;
    used += bytes;
    return true;
}

void BodyBudget::give(std::uint64_t& used, std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    used -= bytes;
}

bool BodyBudget::takeMemory(std::size_t bytes) { return take(usage_.memory, bounds_.memory, bytes); }
void BodyBudget::giveMemory(std::size_t bytes) { give(usage_.memory, bytes); }
bool BodyBudget::takeFileBytes(std::uint64_t bytes) { return take(usage_.files, bounds_.files, bytes); }
void BodyBudget::giveFileBytes(std::uint64_t bytes) { give(usage_.files, bytes); }

void BodyBudget::countFile(int change) {
    std::lock_guard lock(mu_);
    usage_.fileCount = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(usage_.fileCount) + change);
}

BodyFile::~BodyFile() {
    (void)file_.close();
    (void)platform::removeFile(path_);
    budget_.giveFileBytes(size_);
    budget_.countFile(-1);
}

errors::Status BodyFile::readAt(std::uint64_t offset, std::span<char> buffer) const {
    return file_.readAt(offset, buffer);
}

BodyReceiver::BodyReceiver(BodyBudget& budget, std::optional<std::uint64_t> declared) : budget_(budget) {
    // A declared length within the bound is reserved at once, so that the
    // body is never copied as it grows; a larger one goes to its file.
    if (declared && *declared > 0 && *declared <= budget_.bounds().perBody) {
        (void)grow(static_cast<std::size_t>(*declared));
    }
}

BodyReceiver::~BodyReceiver() { budget_.giveMemory(reserved_); }

// A buffer of exactly `capacity` bytes (the standard string may round a
// growing one up), taken from the bound before the old one is given back.
bool BodyReceiver::grow(std::size_t capacity) {
    if (!budget_.takeMemory(capacity)) return false;
    std::string bigger;
    bigger.reserve(capacity);
    bigger.append(memory_);
    memory_.swap(bigger);
    budget_.giveMemory(std::exchange(reserved_, capacity));
    return true;
}

bool BodyReceiver::keepInMemory(std::string_view bytes) {
    const std::size_t needed = memory_.size() + bytes.size();
    const std::size_t perBody = budget_.bounds().perBody;
    if (needed > perBody) return false;
    // Doubling from a first block, never past the bound of one body.
    if (needed > reserved_ && !grow(std::min(perBody, std::max({needed, reserved_ * 2, kFirstCapacity}))) &&
        !grow(needed)) {
        return false;
    }
    memory_.append(bytes);
    return true;
}

errors::Status BodyReceiver::moveToFile() {
    const std::string folder =
        budget_.bounds().folder.empty() ? platform::tempDirectory() : budget_.bounds().folder;
    std::string path = bodyFileName(folder);
    auto opened = platform::File::open(path, platform::File::Access::scratch);
    if (!opened) return errors::fail(errors::Error::wrap("storing request body", opened.error()));
    budget_.countFile(1);
    file_.reset(new BodyFile(budget_, std::move(*opened), std::move(path)));
    auto written = writeToFile(memory_);
    memory_ = std::string();
    budget_.giveMemory(std::exchange(reserved_, 0));
    return written;
}

errors::Status BodyReceiver::writeToFile(std::string_view bytes) {
    if (!budget_.takeFileBytes(bytes.size())) return errors::fail(errBodiesBusy());
    if (auto written = file_->file_.writeAt(file_->size_, bytes); !written) {
        budget_.giveFileBytes(bytes.size());
        return errors::fail(errors::Error::wrap("storing request body", written.error()));
    }
    file_->size_ += bytes.size();
    return {};
}

errors::Status BodyReceiver::append(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (!file_ && !keepInMemory(bytes)) {
        if (auto moved = moveToFile(); !moved) return moved;
    }
    if (file_) {
        if (auto written = writeToFile(bytes); !written) return written;
    }
    size_ += bytes.size();
    return {};
}

void BodyReceiver::deliver(Request& request) {
    if (file_) {
        request.body.clear();
        request.bodyFile = std::move(file_);
        return;
    }
    request.body = std::move(memory_);
    if (reserved_ > 0) request.bodyShare = std::make_shared<const MemoryShare>(budget_, std::exchange(reserved_, 0));
}

errors::Result<std::string> wholeBody(const Request& request) {
    if (request.bodyError) return errors::fail(*request.bodyError);
    if (!request.bodyFile) return request.body;
    std::string text(static_cast<std::size_t>(request.bodyFile->size()), '\0');
    if (auto read = request.bodyFile->readAt(0, text); !read) return errors::forward(read);
    return text;
}

}  // namespace http
