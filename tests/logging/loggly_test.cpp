#include "logging/loggly.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include "logging/http_listener.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using logging::LogglyHook;

const std::chrono::system_clock::time_point someTime = std::chrono::system_clock::time_point(1709622489s) + 987654321ns;

// A send period that passes only when the test says so.
class ManualPacer : public logging::Pacer {
public:
    void tick() {
        {
            std::lock_guard lock(mu_);
            ++ticks_;
        }
        cv_.notify_all();
    }
    bool wait() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopped_ || ticks_ > 0; });
        if (stopped_) return false;
        --ticks_;
        return true;
    }
    void stop() override {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int ticks_ = 0;
    bool stopped_ = false;
};

// Splits a posted body into its records.
std::vector<std::string> records(const std::string& body) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto nl = body.find('\n', start);
        out.push_back(body.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return out;
        start = nl + 1;
    }
}

std::string record(const std::string& level, const std::string& message, const std::string& data = "{}") {
    return R"({"data":)" + data + R"(,"host":"machine-1","level":")" + level + R"(","message":")" + message +
           R"(","timestamp":"2024-03-05T07:08:09.987654Z"})";
}

class LogglyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The listener is local: keep any proxy of the environment out of the way.
        support::setEnv("NO_PROXY", "127.0.0.1");
        support::setEnv("no_proxy", "127.0.0.1");
    }

    explicit LogglyTest(int status = 200, std::string baseUrl = "")
        : listener(status),
          log([this](std::string_view line) { addLine(line); },
              [this](int status) { exits.push_back({status, listener.count()}); }) {
        log.setClock(support::wallClockAt(someTime));
        hook = makeHook(baseUrl.empty() ? listener.baseUrl() : baseUrl, "machine-1");
        log.addHook(hook);
    }

    std::shared_ptr<LogglyHook> makeHook(std::string baseUrl, std::string host) {
        return std::make_shared<LogglyHook>(
            "tok-123", std::move(host), Level::info, std::vector<std::string>{"dockhand"},
            logging::LogglyOptions{.baseUrl = std::move(baseUrl),
                                   .pacer = pacer,
                                   .errorSink = [this](std::string_view line) { addLine(line); },
                                   .clock = support::wallClockAt(someTime)});
    }

    void addLine(std::string_view line) {
        std::lock_guard lock(linesMu);
        lines.emplace_back(line);
    }

    struct Exit {
        int status;
        std::size_t postsBefore;
    };

    testing_http::Listener listener;
    std::shared_ptr<ManualPacer> pacer = std::make_shared<ManualPacer>();
    std::mutex linesMu;
    std::vector<std::string> lines;
    std::vector<Exit> exits;
    logging::Logger log;
    std::shared_ptr<LogglyHook> hook;
};

TEST_F(LogglyTest, NinetyNineWaitForThePeriodicSend) {
    for (int i = 0; i < 99; ++i) log.info("entry", {{"n", i}});
    EXPECT_EQ(hook->buffered(), 99u);
    EXPECT_EQ(listener.count(), 0u);

    pacer->tick();
    ASSERT_TRUE(listener.waitFor(1));
    const auto got = records(listener.requests()[0].body);
    ASSERT_EQ(got.size(), 99u);
    EXPECT_EQ(got[0], record("INFO", "entry", R"({"n":0})"));
    EXPECT_EQ(got[98], record("INFO", "entry", R"({"n":98})"));
    EXPECT_EQ(hook->buffered(), 0u);
}

TEST_F(LogglyTest, TheHundredthStartsASend) {
    for (int i = 0; i < 100; ++i) log.info("entry", {{"n", i}});
    ASSERT_TRUE(listener.waitFor(1));
    const auto got = records(listener.requests()[0].body);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got[99], record("INFO", "entry", R"({"n":99})"));
    EXPECT_EQ(hook->buffered(), 0u);
}

TEST_F(LogglyTest, PostForm) {
    log.warning("printer gone", {{"error", errors::Error("disk <full> & more")},
                                 {"count", 3},
                                 {"ratio", 2.5},
                                 {"ok", true},
                                 {"big", std::int64_t{9007199254740993}},
                                 {"file", "C:\\x\"y\""}});
    log.error("");
    log.info("third");
    hook->flush();

    ASSERT_EQ(listener.count(), 1u);
    const auto req = listener.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/bulk/tok-123");
    EXPECT_EQ(req.header("content-type"), "text/plain");
    EXPECT_EQ(req.header("x-loggly-tag"), "dockhand");
    EXPECT_EQ(req.header("user-agent"), "dockhand-loggly/1.0");
    EXPECT_FALSE(req.hasHeader("expect"));
    EXPECT_EQ(req.body,
              record("WARNING", "printer gone",
                     R"({"big":9007199254740993,"count":3,"error":"disk \u003cfull\u003e \u0026 more",)"
                     R"("file":"C:\\x\"y\"","ok":true,"ratio":2.5})") +
                  "\n" + record("ERROR", "") + "\n" + record("INFO", "third"));
}

TEST_F(LogglyTest, EmptyHostIsShippedAsEmptyText) {
    auto hostless = makeHook(listener.baseUrl(), "");
    log.addHook(hostless);
    log.info("x");
    hostless->flush();
    ASSERT_EQ(listener.count(), 1u);
    EXPECT_EQ(listener.requests()[0].body,
              R"({"data":{},"host":"","level":"INFO","message":"x","timestamp":"2024-03-05T07:08:09.987654Z"})");
}

TEST_F(LogglyTest, FatalPostsEverythingBeforeTheExit) {
    log.info("before");
    log.fatal("loading TLS key and certificate", {{"error", errors::Error("open key.pem: No such file or directory")}});

    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].status, 1);
    EXPECT_EQ(exits[0].postsBefore, 1u);
    EXPECT_EQ(listener.requests()[0].body,
              record("INFO", "before") + "\n" +
                  record("FATAL", "loading TLS key and certificate",
                         R"({"error":"open key.pem: No such file or directory"})"));
}

TEST_F(LogglyTest, PanicPostsAtOnce) {
    log.log(Level::panic, "http request panic");
    EXPECT_EQ(listener.count(), 1u);
    EXPECT_EQ(listener.requests()[0].body, record("PANIC", "http request panic"));
}

TEST_F(LogglyTest, FlushWithNothingBufferedPostsNothing) {
    hook->flush();
    EXPECT_EQ(listener.count(), 0u);
    log.info("last");
    hook->flush();
    ASSERT_EQ(listener.count(), 1u);
    EXPECT_EQ(listener.requests()[0].body, record("INFO", "last"));
}

TEST_F(LogglyTest, RecordThatCannotBeEncodedIsReportedAndNotShipped) {
    log.warning("reading", {{"offset", std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_EQ(hook->buffered(), 0u);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "time=\"2024-03-05T07:08:09Z\" level=warning msg=\"Failed to send error to Loggly\" "
                         "error=\"json: unsupported value: nan\" source=loggly\n",
                         "Failed to fire hook: json: unsupported value: nan\n",
                         "time=\"2024-03-05T07:08:09Z\" level=warning msg=reading offset=NaN\n",
                     }));
    hook->flush();
    EXPECT_EQ(listener.count(), 0u);
}

TEST(LogglyLevels, FromThresholdUp) {
    struct Case {
        Level threshold;
        std::vector<Level> levels;
    };
    const Case cases[] = {
        {Level::info, {Level::panic, Level::fatal, Level::error, Level::warning, Level::info}},
        {Level::error, {Level::panic, Level::fatal, Level::error}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(logging::levelName(c.threshold));
        LogglyHook hook("t", "h", c.threshold, {"dockhand"}, {.baseUrl = "http://127.0.0.1:1", .pacer = std::make_shared<ManualPacer>()});
        EXPECT_EQ(hook.levels(), c.levels);
    }
}

class RefusingService : public LogglyTest {
protected:
    RefusingService() : LogglyTest(500) {}
};

TEST_F(RefusingService, RefusedBatchIsDropped) {
    log.info("one");
    hook->flush();
    hook->flush();
    ASSERT_EQ(listener.count(), 1u);
    EXPECT_EQ(hook->buffered(), 0u);
    EXPECT_EQ(lines.size(), 1u);
}

class UnreachableService : public LogglyTest {
protected:
    // Port 1 on the loopback interface: nothing listens there.
    UnreachableService() : LogglyTest(200, "http://127.0.0.1:1") {}
};

TEST_F(UnreachableService, FailedPostIsDroppedSilently) {
    log.info("one");
    hook->flush();
    EXPECT_EQ(hook->buffered(), 0u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "time=\"2024-03-05T07:08:09Z\" level=info msg=one\n");
}

TEST(LogglyPacer, StopEndsTheWaitInProgress) {
    auto pacer = logging::everyPeriod(1h);
    bool waited = true;
    std::thread waiter([&] { waited = pacer->wait(); });
    pacer->stop();
    waiter.join();
    EXPECT_FALSE(waited);
    EXPECT_FALSE(pacer->wait());
}

}  // namespace
