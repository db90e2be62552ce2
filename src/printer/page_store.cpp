#include "printer/page_store.h"

#include <fmt/format.h>
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace printer {

namespace {

// Each thread compresses into and reads into a buffer of its own, kept for
// the next chunk.
std::vector<char>& scratch(std::size_t size) {
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    return buffer;
}

// A name no other job of this or another process picks: the time, a counter
// and the store's address, mixed.
std::filesystem::path spillName(const std::filesystem::path& folder, const void* store) {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 1) ^
                          (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(store)) << 17);
    for (;;) {
        value += 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1) + 1);
        std::uint64_t mixed = value;
        mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ULL;
        mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebULL;
        mixed ^= mixed >> 31;
        auto path = folder / fmt::format("dockhand-pages-{:016x}.tmp", mixed);
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            return path;
        }
    }
}

// Runs `step` for every chunk on the pool; the first failure in chunk order.
template <class Step>
errors::Status eachChunk(RenderPool& pool, std::size_t count, Step step) {
    std::vector<std::optional<errors::Error>> failures(count);
    pool.parallelFor(count, [&](std::size_t i) {
        if (auto done = step(i); !done) {
            failures[i] = done.error();
        }
    });
    for (auto& failure : failures) {
        if (failure) {
            return std::unexpected(*failure);
        }
    }
    return {};
}

}  // namespace

PageStore::PageStore(RenderPool& pool, std::size_t pages, Options options)
    : pool_(pool), options_(std::move(options)), pages_(pages) {}

PageStore::~PageStore() {
    pool_.returnStoreMemory(inMemory_.load());
    if (file_) {
        file_.reset();
        (void)platform::removeFile(path_);
    }
}

std::filesystem::path PageStore::spillFile() const {
    const std::lock_guard lock(fileMutex_);
    return platform::pathOf(path_);
}

errors::Status PageStore::put(std::size_t index, std::span<const std::uint8_t> pixels) {
    const std::size_t chunkBytes = std::max<std::size_t>(options_.chunkBytes, 1);
    std::vector<Chunk> chunks((pixels.size() + chunkBytes - 1) / chunkBytes);
    auto stored = eachChunk(pool_, chunks.size(), [&](std::size_t i) {
        return putChunk(index, pixels.subspan(i * chunkBytes, std::min(chunkBytes, pixels.size() - i * chunkBytes)),
                        chunks[i]);
    });
    if (!stored) {
        return stored;
    }
    pages_[index] = std::move(chunks);
    return {};
}

errors::Status PageStore::putChunk(std::size_t page, std::span<const std::uint8_t> raw, Chunk& chunk) {
    const int rawSize = static_cast<int>(raw.size());
    const auto* from = reinterpret_cast<const char*>(raw.data());
    std::vector<char>& buffer = scratch(static_cast<std::size_t>(LZ4_compressBound(rawSize)));
    const int compressed = LZ4_compress_default(from, buffer.data(), rawSize, static_cast<int>(buffer.size()));
    // A chunk that does not shrink is kept as it is.
    const bool shrank = compressed > 0 && compressed < rawSize;
    const char* data = shrank ? buffer.data() : from;
    const std::size_t size = shrank ? static_cast<std::size_t>(compressed) : raw.size();
    chunk.rawSize = static_cast<std::uint32_t>(raw.size());
    chunk.storedSize = static_cast<std::uint32_t>(size);

    if (stored_.fetch_add(size) + size > options_.maxBytes) {
        return errors::fail(fmt::format("document too large to print: storing page #{} takes its pages beyond {} bytes",
                                        page, options_.maxBytes));
    }
    if (pool_.takeStoreMemory(size)) {
        inMemory_ += size;
        chunk.memory = std::make_unique_for_overwrite<char[]>(size);
        std::memcpy(chunk.memory.get(), data, size);
        return {};
    }
    return spill(page, data, size, chunk);
}

errors::Status PageStore::spill(std::size_t page, const char* data, std::size_t size, Chunk& chunk) {
    const std::lock_guard lock(fileMutex_);
    const auto failed = [&](const errors::Error& error) {
        return errors::fail(fmt::format("cannot store page #{}: {}", page, error.text()));
    };
    if (!file_) {
        const auto folder = options_.folder.empty() ? platform::pathOf(platform::tempDirectory()) : options_.folder;
        path_ = platform::textOf(spillName(folder, this));
        auto opened = platform::File::open(path_, platform::File::Access::scratch, 0600);
        // The next chunk tries afresh, and fails alike.
        if (!opened) return failed(opened.error());
        file_ = std::move(*opened);
    }
    if (auto written = file_->writeAt(fileEnd_, std::string_view(data, size)); !written) return failed(written.error());
    chunk.offset = fileEnd_;
    fileEnd_ += size;
    return {};
}

errors::Status PageStore::get(std::size_t index, std::span<std::uint8_t> out) {
    const std::vector<Chunk>& chunks = pages_[index];
    std::vector<std::size_t> starts;
    std::size_t total = 0;
    for (const Chunk& chunk : chunks) {
        starts.push_back(total);
        total += chunk.rawSize;
    }
    if (total != out.size()) {
        return errors::fail(fmt::format("stored page #{} has {} bytes, not {}", index, total, out.size()));
    }
    return eachChunk(pool_, chunks.size(), [&](std::size_t i) {
        return getChunk(index, chunks[i], out.subspan(starts[i], chunks[i].rawSize));
    });
}

errors::Status PageStore::getChunk(std::size_t page, const Chunk& chunk, std::span<std::uint8_t> out) {
    const char* data = chunk.memory.get();
    if (data == nullptr) {
        std::vector<char>& buffer = scratch(chunk.storedSize);
        const std::lock_guard lock(fileMutex_);
        if (auto read = file_->readAt(chunk.offset, std::span(buffer.data(), chunk.storedSize)); !read) {
            return errors::fail(fmt::format("reading stored page #{}: {}", page, read.error().text()));
        }
        data = buffer.data();
    }
    auto* to = reinterpret_cast<char*>(out.data());
    if (chunk.storedSize == chunk.rawSize) {
        std::memcpy(to, data, chunk.rawSize);
        return {};
    }
    if (LZ4_decompress_safe(data, to, static_cast<int>(chunk.storedSize), static_cast<int>(chunk.rawSize)) !=
        static_cast<int>(chunk.rawSize)) {
        return errors::fail(fmt::format("stored page #{} is damaged", page));
    }
    return {};
}

}  // namespace printer
