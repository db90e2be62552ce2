#include "app/file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

TEST(OpenFileLimit, RaisedToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    struct Restore {
        rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    rlimit lowered = saved;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    for (int pass = 0; pass < 2; ++pass) {  // the second finds nothing to raise
        SCOPED_TRACE(pass);
        const auto raised = app::raiseOpenFileLimit();
        ASSERT_TRUE(raised.has_value()) << raised.error().text();
        rlimit now{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
        EXPECT_EQ(now.rlim_cur, saved.rlim_max);
        EXPECT_EQ(now.rlim_max, saved.rlim_max);
    }
}

}  // namespace
