#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/fixture.h"
#include "settings/store.h"

namespace {

using settings::Settings;
using settings_test::StoreTest;

// Every record set here keeps its fields in step, so a torn read shows.
Settings numbered(int n) {
    Settings s;
    s.printer = "printer-" + std::to_string(n);
    s.raso.port = s.printer;
    s.offset = n;
    s.raso.baud = n;
    return s;
}

bool inStep(const Settings& s) {
    return s.printer == s.raso.port && s.offset == static_cast<double>(s.raso.baud) &&
           s.printer == "printer-" + std::to_string(s.raso.baud);
}

TEST_F(StoreTest, ConcurrentGetAndSet) {
    auto store = settings::newStore(log, env);
    constexpr int threads = 8;
    constexpr int rounds = 50;
    std::vector<std::thread> workers;
    std::vector<int> torn(threads, 0);
    std::vector<int> failed(threads, 0);
    std::vector<std::string> firstFailure(threads);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if (auto set = store->set(numbered(t * 1000 + i)); !set) {
                    if (failed[t]++ == 0) firstFailure[t] = set.error().text();
                }
                for (int k = 0; k < 4; ++k) {
                    if (!inStep(store->get())) ++torn[t];
                }
            }
        });
    }
    for (auto& w : workers) w.join();

    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(torn[t], 0) << t;
        EXPECT_EQ(failed[t], 0) << t << ": " << firstFailure[t];
    }
    // The file holds the last record set, whole.
    const Settings last = store->get();
    EXPECT_TRUE(inStep(last));
    EXPECT_EQ(settings_test::readFile(settingsFile()), settings::toJson(last).value());
}

}  // namespace
