#include "errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(Error, WrapKeepsTheCauseReachable) {
    const errors::Error inner("file does not exist");
    const auto outer = errors::Error::wrap("reading TLS key file", inner);
    EXPECT_EQ(outer.text(), "reading TLS key file: file does not exist");
    ASSERT_TRUE(outer.cause().has_value());
    EXPECT_EQ(outer.cause()->text(), "file does not exist");
    EXPECT_TRUE(outer.is(inner));
    EXPECT_FALSE(inner.is(outer));
}

TEST(Error, IsTellsValuesApartByIdentityNotText) {
    const errors::Error fixed("raso lid is open");
    const errors::Error sameText("raso lid is open");
    EXPECT_TRUE(fixed.is(fixed));
    EXPECT_FALSE(sameText.is(fixed));
    const errors::Error copy = fixed;
    EXPECT_TRUE(copy.is(fixed));
}

// Windows has no errno texts for files: its file failures are the platform's.
#ifndef _WIN32
TEST(Error, FileErrorReadsOperationPathAndSystemMessage) {
    EXPECT_EQ(errors::fileError("open", "/x/y.json", ENOENT).text(),
              "open /x/y.json: No such file or directory");
}
#endif

}  // namespace
