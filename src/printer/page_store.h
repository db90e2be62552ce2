#pragma once

// A job's finished pages until the job prints them, one at a time: each
// page's pixel bytes compressed with LZ4 in chunks, which the pool's workers
// compress and expand side by side. Chunks stay in memory while the pool's
// store memory lasts and go to a temporary file of the job beyond it, so that
// a document of any length is held in bounded memory.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "errors/error.h"
#include "platform/files.h"
#include "printer/render_pool.h"

namespace printer {

class PageStore {
public:
    struct Options {
        // Where the temporary file goes; empty: the system's temporary folder.
        std::filesystem::path folder{};
        // Compressed bytes one document may store, in memory and on disk.
        std::uint64_t maxBytes = 16ULL << 30;
        // Bytes of a page compressed as one piece.
        std::size_t chunkBytes = 1 << 20;
    };

    PageStore(RenderPool& pool, std::size_t pages, Options options);
    PageStore(const PageStore&) = delete;
    PageStore& operator=(const PageStore&) = delete;
    // Gives the store memory back and removes the temporary file.
    ~PageStore();

    // Keeps page `index`'s pixel bytes. Different pages may be put from
    // several threads at once; each page once. Fails with
    // "document too large to print: ..." beyond maxBytes and with
    // "cannot store page #N: ..." when the temporary file cannot be written.
    [[nodiscard]] errors::Status put(std::size_t index, std::span<const std::uint8_t> pixels);
    // Writes page `index`'s pixel bytes into `out`, which is as large as they are.
    [[nodiscard]] errors::Status get(std::size_t index, std::span<std::uint8_t> out);

    // The temporary file; empty while every page is in memory.
    [[nodiscard]] std::filesystem::path spillFile() const;

private:
    struct Chunk {
        std::uint32_t rawSize = 0;
        std::uint32_t storedSize = 0;  // equal to rawSize: stored as it is
        std::unique_ptr<char[]> memory;  // null: in the temporary file
        std::uint64_t offset = 0;
    };

    [[nodiscard]] errors::Status putChunk(std::size_t page, std::span<const std::uint8_t> raw, Chunk& chunk);
    [[nodiscard]] errors::Status getChunk(std::size_t page, const Chunk& chunk, std::span<std::uint8_t> out);
    [[nodiscard]] errors::Status spill(std::size_t page, const char* data, std::size_t size, Chunk& chunk);

    RenderPool& pool_;
    const Options options_;
    std::vector<std::vector<Chunk>> pages_;
    std::atomic<std::uint64_t> stored_{0};
    std::atomic<std::uint64_t> inMemory_{0};
    mutable std::mutex fileMutex_;
    std::string path_;  // UTF-8
    std::optional<platform::File> file_;
    std::uint64_t fileEnd_ = 0;
};

}  // namespace printer
