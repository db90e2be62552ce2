// Cash-operation processing: attempts and waits under the processor's lock,
// the log entries, and the record file that keeps an operation whose receipt
// did not print.

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/cashop.h"
#include "platform/files.h"
#include "platform/linux/fiscal_driver.h"
#include "raso/cash_ops.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/files.h"

namespace {

using namespace std::chrono_literals;
using support::LoggedEntry;
using platform::Variant;
using platform::standin::Answer;
using platform::standin::FiscalBuilder;
using platform::standin::FiscalTerminal;

core::CashOp cashOp(std::int64_t slip = 4294967297, std::string currency = "EUR", std::string_view amount = "-12.345") {
    core::CashOp op;
    EXPECT_TRUE(op.type.unmarshalText("n"));
    op.slipId = slip;
    op.currency = std::move(currency);
    EXPECT_TRUE(op.amount.unmarshalText(amount));
    op.timestamp = core::Timestamp::parse("2024-03-01T10:00:00+02:00").value();
    return op;
}

using support::readFile;

std::map<std::string, std::string> opFields(const core::CashOp& op) {
    return {{"SlipID", std::to_string(op.slipId)}, {"Type", "n"}, {"Timestamp", "2024-03-01T10:00:00+02:00"}};
}

std::map<std::string, std::string> opFields(const core::CashOp& op, std::string error) {
    auto fields = opFields(op);
    fields["error"] = std::move(error);
    return fields;
}

LoggedEntry retryWarning(int attempt, const core::CashOp& op, std::string error) {
    return {logging::Level::warning,
            "unable to print raso fisal block receipt, will commence a " + std::to_string(attempt) +
                " retry (out of 3) in 10s",
            opFields(op, std::move(error))};
}

class CashOps : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::path(::testing::TempDir()) /
              ("cash-ops-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        recordDir = dir / "raso-cash-ops";
        use(FiscalBuilder().build());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void use(FiscalTerminal t) {
        terminal = std::move(t);
        useAutomation(terminal.automation);
    }

    // A new processor over that automation port, waiting on the clock.
    void useAutomation(std::shared_ptr<platform::Automation> automation) {
        processor = std::make_shared<raso::CashOpProcessor>(std::move(automation), clock, recordDir.string(),
                                                            log.logger());
    }

    [[nodiscard]] std::vector<std::chrono::nanoseconds> waits() const { return clock->pauses(); }

    std::vector<std::string> recordFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(recordDir, ec)) names.push_back(e.path().filename());
        return names;
    }

    std::filesystem::path dir;
    std::filesystem::path recordDir;
    support::CapturedLog log;
    std::shared_ptr<support::FakeClock> clock = std::make_shared<support::FakeClock>();
    FiscalTerminal terminal;
    std::shared_ptr<raso::CashOpProcessor> processor;
};

const std::string kRecordName = "cash-operation-4294967297-n-2024-03-01.json";

TEST_F(CashOps, PrintsOnTheEffectivePortAndSpeed) {
    struct Case {
        const char* label;
        raso::RasoSettings settings;
        std::string port;
        std::int32_t speed;
    };
    const Case cases[] = {
        {"defaults", {true, "", 0}, "COM3", 57600},
        {"blank port kept, negative speed", {true, " ", -9600}, " ", 57600},
        {"speed 1", {true, "COM5", 1}, "COM5", 1},
        {"own speed, default port", {true, "", 115200}, "COM3", 115200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        use(FiscalBuilder().build());
        ASSERT_TRUE(processor->handleRasoCashOp(cashOp(), c.settings));
        const auto calls = terminal.automation->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].args, (std::vector<Variant>{Variant::ofText(c.port), Variant::ofI4(c.speed), Variant::ofI4(3)}));
    }
    EXPECT_TRUE(log.entries().empty());
    EXPECT_TRUE(waits().empty());
    EXPECT_FALSE(std::filesystem::exists(recordDir));
}

TEST_F(CashOps, RetriesAfterAFailedAttempt) {
    use(FiscalBuilder().answerParameter(1081, Answer::code(2023)).build());
    const core::CashOp op = cashOp();
    ASSERT_TRUE(processor->handleRasoCashOp(op, {}));
    EXPECT_EQ(log.entries(), (std::vector<LoggedEntry>{retryWarning(1, op, "raso lid is open")}));
    EXPECT_EQ(waits(), (std::vector<std::chrono::nanoseconds>{10s}));
    EXPECT_EQ(terminal.printer->receipts().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(recordDir));
}

TEST_F(CashOps, KeepsTheOperationAfterThreeFailures) {
    use(FiscalBuilder().condition(2023).build());
    const core::CashOp op = cashOp();
    ASSERT_TRUE(processor->handleRasoCashOp(op, {}));

    EXPECT_EQ(log.entries(), (std::vector<LoggedEntry>{
                                 retryWarning(1, op, "raso lid is open"),
                                 retryWarning(2, op, "raso lid is open"),
                                 retryWarning(3, op, "raso lid is open"),
                                 {logging::Level::warning, "saved cash operation to " + recordDir.string(), opFields(op)},
                             }));
    EXPECT_EQ(waits(), (std::vector<std::chrono::nanoseconds>{10s, 10s, 10s}));
    const auto events = terminal.automation->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "CoInitializeEx(0xA)"), 3);

    EXPECT_EQ(recordFiles(), std::vector<std::string>{kRecordName});
    EXPECT_EQ(readFile(recordDir / kRecordName),
              "{\"type\":\"n\",\"slipId\":4294967297,\"currency\":\"EUR\",\"amount\":-12.345,"
              "\"timestamp\":\"2024-03-01T10:00:00+02:00\"}\n");
    struct stat st {};
    ASSERT_EQ(::stat((recordDir / kRecordName).c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(CashOps, RecordEscapesMarkupCharacters) {
    use(FiscalBuilder().condition(2025).build());
    ASSERT_TRUE(processor->handleRasoCashOp(cashOp(7, "A&B", "5"), {}));
    EXPECT_EQ(readFile(recordDir / "cash-operation-7-n-2024-03-01.json"),
              "{\"type\":\"n\",\"slipId\":7,\"currency\":\"A\\u0026B\",\"amount\":5,"
              "\"timestamp\":\"2024-03-01T10:00:00+02:00\"}\n");
}

TEST_F(CashOps, AShorterRecordReplacesTheEarlierOneWhole) {
    use(FiscalBuilder().condition(2025).build());
    ASSERT_TRUE(processor->handleRasoCashOp(cashOp(4294967297, "EUR", "123456789.123456789"), {}));
    ASSERT_TRUE(processor->handleRasoCashOp(cashOp(4294967297, "EUR", "1"), {}));
    EXPECT_EQ(recordFiles(), std::vector<std::string>{kRecordName});
    EXPECT_EQ(readFile(recordDir / kRecordName),
              "{\"type\":\"n\",\"slipId\":4294967297,\"currency\":\"EUR\",\"amount\":1,"
              "\"timestamp\":\"2024-03-01T10:00:00+02:00\"}\n");
}

TEST_F(CashOps, UnwritableDirectoryIsLoggedAndTheOpenFailureReturned) {
    use(FiscalBuilder().condition(2025).build());
    std::ofstream(recordDir) << "a file where the directory should be";
    const std::string dirError = platform::makeDirs(recordDir.string()).error().text();
    const core::CashOp op = cashOp();

    auto status = processor->handleRasoCashOp(op, {});
    ASSERT_FALSE(status);
    const std::string openError = "open " + (recordDir / kRecordName).string() + ": Not a directory";
    EXPECT_EQ(status.error().text(), openError);
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[3], (LoggedEntry{logging::Level::warning, "creating dir for RASO failed cash-ops",
                                       {{"error", dirError}, {"dir", recordDir.string()}}}));
    EXPECT_EQ(entries[4], support::errorEntry("saving cash operation receipt to fallback file directory",
                                              opFields(op, openError)));
}

// A write that fails halfway: the process may not grow files beyond a few
// bytes, which makes the second write of the record fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST_F(CashOps, AFailedWriteLeavesTheEarlierRecordWhole) {
    use(FiscalBuilder().condition(2025).build());
    ASSERT_TRUE(processor->handleRasoCashOp(cashOp(4294967297, "EUR", "1"), {}));
    const std::string earlier = readFile(recordDir / kRecordName);

    errors::Status status;
    {
        const FileSizeLimit limit(16);
        status = processor->handleRasoCashOp(cashOp(4294967297, "USD", "2"), {});
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "write " + (recordDir / kRecordName).string() + ": File too large");
    EXPECT_EQ(readFile(recordDir / kRecordName), earlier);
    EXPECT_EQ(recordFiles(), std::vector<std::string>{kRecordName});
}

// Counts print cycles as they start, on whichever thread.
class CycleRecorder final : public platform::Automation {
public:
    explicit CycleRecorder(std::shared_ptr<platform::Automation> inner) : inner_(std::move(inner)) {}

    std::function<void()> onCycle;

    platform::HResult coInitializeEx(std::uint32_t coinit) override {
        if (onCycle) onCycle();
        return inner_->coInitializeEx(coinit);
    }
    void coUninitialize() override { inner_->coUninitialize(); }
    platform::HrResult<platform::Guid> clsidFromProgID(std::u16string_view p) override {
        return inner_->clsidFromProgID(p);
    }
    platform::HrResult<platform::Guid> clsidFromString(std::u16string_view t) override {
        return inner_->clsidFromString(t);
    }
    platform::HrResult<std::unique_ptr<platform::Unknown>> coCreateInstance(const platform::Guid& c,
                                                                           std::uint32_t ctx) override {
        return inner_->coCreateInstance(c, ctx);
    }
    std::uint32_t userDefaultLCID() override { return inner_->userDefaultLCID(); }
    std::expected<std::u16string, std::uint32_t> formatMessage(std::uint32_t code, std::uint32_t lang) override {
        return inner_->formatMessage(code, lang);
    }

private:
    std::shared_ptr<platform::Automation> inner_;
};

TEST_F(CashOps, ConcurrentOperationsRunOneAfterTheOther) {
    use(FiscalBuilder().condition(2025).build());
    auto recorder = std::make_shared<CycleRecorder>(terminal.automation);
    useAutomation(recorder);

    std::mutex mu;
    std::vector<std::pair<std::thread::id, std::size_t>> cycles;  // thread, log entries before the cycle
    recorder->onCycle = [&] {
        const std::lock_guard lock(mu);
        cycles.emplace_back(std::this_thread::get_id(), log.entries().size());
    };

    // The first operation's first wait holds on until the second has begun:
    // the lock is held through the waits, so the second waits for it.
    std::promise<void> firstWaiting;
    std::promise<void> secondStarted;
    std::atomic<bool> signalled{false};
    clock->onPause = [&](std::chrono::nanoseconds) {
        if (!signalled.exchange(true)) {
            firstWaiting.set_value();
            secondStarted.get_future().wait();
        }
    };

    const core::CashOp first = cashOp(1);
    const core::CashOp second = cashOp(2);
    std::thread a([&] { EXPECT_TRUE(processor->handleRasoCashOp(first, {})); });
    const std::thread::id idA = a.get_id();
    firstWaiting.get_future().wait();
    std::thread b([&] {
        secondStarted.set_value();
        EXPECT_TRUE(processor->handleRasoCashOp(second, {}));
    });
    const std::thread::id idB = b.get_id();
    a.join();
    b.join();

    ASSERT_EQ(cycles.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cycles[i].first, i < 3 ? idA : idB);
    }
    // The second operation's first cycle starts after the first's three
    // warnings and its record file.
    EXPECT_EQ(cycles[3].second, 4u);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].fields.at("SlipID"), i < 4 ? "1" : "2");
    }
}

TEST_F(CashOps, AnOperationThatEndsAbnormallyReleasesTheLock) {
    auto recorder = std::make_shared<CycleRecorder>(terminal.automation);
    auto crashes = std::make_shared<std::atomic<bool>>(true);
    recorder->onCycle = [crashes] {
        if (crashes->exchange(false)) throw std::runtime_error("driver crashed");
    };
    useAutomation(recorder);
    EXPECT_THROW((void)processor->handleRasoCashOp(cashOp(), {}), std::runtime_error);

    // The next operation, on another thread, gets the lock and prints. The
    // thread is left behind should the lock have been kept: the test then
    // fails instead of hanging, and what the thread uses stays alive with it.
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    std::thread([processor = processor, done] {
        done->set_value(processor->handleRasoCashOp(cashOp(), {}).has_value());
    }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the lock was kept";
    EXPECT_TRUE(answer.get());
}

}  // namespace
