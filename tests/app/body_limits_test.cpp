#include "app/body_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BodyLimit, DocumentsOnlyOnThePrintRoute) {
    struct Case {
        const char* method;
        const char* path;
        std::size_t limit;
    };
    const Case cases[] = {
        {"POST", "/v1/quelmora-print/print", app::kPdfBodyLimit},
        {"POST", "/v1/quelmora-print/cash-op", app::kJsonBodyLimit},
        {"POST", "/v1/quelmora-print/settings", app::kJsonBodyLimit},
        {"GET", "/v1/quelmora-print/print", app::kJsonBodyLimit},
        {"PUT", "/v1/quelmora-print/print", app::kJsonBodyLimit},
        // Paths the mount or the router redirect: no document is read there.
        {"POST", "/v1/quelmora-print/print/", app::kJsonBodyLimit},
        {"POST", "/v1/quelmora-print/Print", app::kJsonBodyLimit},
        {"POST", "/v1/quelmora-print//print", app::kJsonBodyLimit},
        {"POST", "/print", app::kJsonBodyLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        http::Request head;
        head.method = c.method;
        head.path = c.path;
        head.target = c.path;
        EXPECT_EQ(app::bodyLimit(head), c.limit);
    }
}

}  // namespace
