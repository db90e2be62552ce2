#include "uid/uid.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace uid {
namespace {

RandomSource filledWith(std::uint8_t byte) {
    return [byte](std::span<std::uint8_t> out) -> errors::Status {
        std::fill(out.begin(), out.end(), byte);
        return {};
    };
}

// A clock that stands at that many nanoseconds since the Unix epoch.
support::FakeClock at(std::int64_t ns) {
    return support::FakeClock({}, platform::WallTime(std::chrono::duration_cast<platform::WallTime::duration>(
                                      std::chrono::nanoseconds(ns))));
}

TEST(UUID, Text) {
    struct Case {
        std::string name;
        std::int64_t now;
        std::uint8_t random;
        std::string text;
    };
    const Case cases[] = {
        {"random all ones", 0x0123456789abcdef, 0xFF, "01234567-89ab-cdef-7fff-ffffffffffff"},
        {"random all zeros", 0x0123456789abcdef, 0x00, "01234567-89ab-cdef-4000-000000000000"},
        {"bit 7 cleared, bit 6 set", 0, 0x80, "00000000-0000-0000-4080-808080808080"},
        {"low bits kept", 0, 0x3C, "00000000-0000-0000-7c3c-3c3c3c3c3c3c"},
        {"a 2021 instant", 1615419295500000000, 0xA5, "166b1f4a-5796-db00-65a5-a5a5a5a5a5a5"},
        {"before the epoch", -1, 0x00, "ffffffff-ffff-ffff-4000-000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newTimeRand(at(c.now), filledWith(c.random)).text(), c.text);
    }
}

TEST(UUID, AsksForEightRandomBytes) {
    std::vector<std::size_t> sizes;
    const UUID id = newTimeRand(at(1), [&](std::span<std::uint8_t> out) -> errors::Status {
        sizes.push_back(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(0x10 + i);
        return {};
    });
    EXPECT_EQ(sizes, std::vector<std::size_t>{8});
    EXPECT_EQ(id.text(), "00000000-0000-0001-5011-121314151617");
}

TEST(UUID, SystemSourcesGiveWellFormedText) {
    const UUID a = newTimeRand();
    const UUID b = newTimeRand();
    EXPECT_NE(a, b);
    for (const UUID& id : {a, b}) {
        const std::string text = id.text();
        SCOPED_TRACE(text);
        ASSERT_EQ(text.size(), 36u);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(text[i], '-') << i;
            } else {
                EXPECT_TRUE((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')) << i;
            }
        }
        EXPECT_NE(std::string("4567").find(text[19]), std::string::npos);
    }
}

TEST(UUID, OrderFollowsTheWallClock) {
    struct Case {
        std::string name;
        std::int64_t first, second;
        bool secondSortsLater;
    };
    const Case cases[] = {
        {"clock moves forward by a nanosecond", 1615419295000000000, 1615419295000000001, true},
        {"clock moves forward across a byte", 0x00000000000000FF, 0x0000000000000100, true},
        {"clock set back", 1615419295000000000, 1615419290000000000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The later identifier gets the smaller random part, so only time decides.
        const UUID a = newTimeRand(at(c.first), filledWith(0xFF));
        const UUID b = newTimeRand(at(c.second), filledWith(0x00));
        EXPECT_EQ(a < b, c.secondSortsLater);
        EXPECT_EQ(a.text() < b.text(), c.secondSortsLater);
    }
}

TEST(UUID, RandomSourceFailureIsAFault) {
    const RandomSource broken = [](std::span<std::uint8_t>) -> errors::Status {
        return errors::fail("reading random bytes: entropy source failure");
    };
    try {
        (void)newTimeRand(at(1), broken);
        FAIL() << "no fault";
    } catch (const Fault& f) {
        EXPECT_STREQ(f.what(), "reading random bytes: entropy source failure");
    }
}

}  // namespace
}  // namespace uid
