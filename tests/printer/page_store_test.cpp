#include "printer/page_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using printer::PageStore;
using printer::RenderPool;

// What a page may hold: white paper, and bytes that do not compress.
std::vector<std::uint8_t> white(std::size_t size) { return std::vector<std::uint8_t>(size, 0xFF); }

std::vector<std::uint8_t> noise(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

// White with a band of noise, as a page with a picture on it.
std::vector<std::uint8_t> picture(std::size_t size) {
    auto bytes = white(size);
    const auto band = noise(size / 3, 7);
    std::ranges::copy(band, bytes.begin() + static_cast<std::ptrdiff_t>(size / 3));
    return bytes;
}

std::filesystem::path testFolder() {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("page-store-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(PageStore, PagesComeBackAsTheyWerePut) {
    struct Case {
        const char* label;
        std::vector<std::vector<std::uint8_t>> pages;
        std::size_t chunkBytes;
        std::uint64_t storeMemory;
        bool spilled;
    };
    const Case cases[] = {
        {"white pages in memory", {white(100'000), white(4096)}, 4096, 1'000'000, false},
        {"noise stored as it is, in the file", {noise(50'000, 1), noise(9'000, 2)}, 4096, 0, true},
        {"some in memory, the rest in the file", {picture(60'000), white(60'000), picture(7'777)}, 1000, 20'000, true},
        {"one chunk a page, the last one short", {picture(10'001), white(3)}, 1 << 20, 0, true},
        {"an empty page", {{}}, 4096, 0, false},
    };
    const auto folder = testFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RenderPool pool({.threads = 3, .pageMemory = 10, .storeMemory = c.storeMemory});
        std::filesystem::path spilled;
        {
            PageStore store(pool, c.pages.size(), {.folder = folder, .chunkBytes = c.chunkBytes});
            // Pages are put from several threads at once, as the workers do.
            std::vector<errors::Status> puts(c.pages.size());
            {
                std::vector<std::jthread> threads;
                for (std::size_t i = 0; i < c.pages.size(); ++i) {
                    threads.emplace_back([&, i] { puts[i] = store.put(i, c.pages[i]); });
                }
            }
            for (std::size_t i = 0; i < c.pages.size(); ++i) {
                ASSERT_TRUE(puts[i].has_value()) << puts[i].error().text();
                std::vector<std::uint8_t> out(c.pages[i].size(), 0xAA);
                auto got = store.get(i, out);
                ASSERT_TRUE(got.has_value()) << got.error().text();
                EXPECT_TRUE(out == c.pages[i]) << "page " << i;
            }
            spilled = store.spillFile();
            EXPECT_EQ(!spilled.empty(), c.spilled);
        }
        // The file is gone and the memory given back with the store.
        EXPECT_FALSE(!spilled.empty() && std::filesystem::exists(spilled));
        EXPECT_TRUE(pool.takeStoreMemory(c.storeMemory));
    }
    std::filesystem::remove_all(folder);
}

TEST(PageStore, PagesThatCannotBeStored) {
    RenderPool pool({.threads = 2, .pageMemory = 10, .storeMemory = 0});
    const auto page = noise(10'000, 3);

    PageStore bounded(pool, 2, {.maxBytes = 15'000, .chunkBytes = 4096});
    EXPECT_TRUE(bounded.put(0, page).has_value());
    auto beyond = bounded.put(1, page);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().text(), "document too large to print: storing page #1 takes its pages beyond 15000 bytes");

    const auto missing = testFolder() / "missing";
    PageStore nowhere(pool, 1, {.folder = missing});
    auto unopened = nowhere.put(0, page);
    ASSERT_FALSE(unopened.has_value());
    const std::string text = unopened.error().text();
    EXPECT_TRUE(text.starts_with("cannot store page #0: open " + (missing / "dockhand-pages-").string())) << text;
    EXPECT_TRUE(text.ends_with(".tmp: No such file or directory")) << text;
    std::filesystem::remove_all(missing.parent_path());
}

TEST(PageStore, AWrongSizeIsRefused) {
    RenderPool pool({.threads = 1, .pageMemory = 10, .storeMemory = 1'000'000});
    PageStore store(pool, 1, {});
    ASSERT_TRUE(store.put(0, white(100)).has_value());
    std::vector<std::uint8_t> out(99);
    auto got = store.get(0, out);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "stored page #0 has 100 bytes, not 99");
}

}  // namespace
