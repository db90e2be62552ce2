// Times the whole print path (document, rendering at 600 dpi, bitmaps, job
// calls) on the simulated printer, without writing PNGs, beside
// `mutool draw -q -r 600 -c rgba FILE` on the same files, each in a child
// process of its own so that its peak memory is its own. With --concurrent,
// a last row prints N copies of FILE at once in one process, beside N mutool
// processes at once.
//
//   bench_print [--runs N] [--mutool PATH] [--png DIR] [--concurrent N FILE] FILE...
//
// With --png the sheets are written to DIR as the stand-in records them (for
// a look at what was printed; the timing then includes the PNG encoding).

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/printing_standin.h"
#include "printer/document.h"
#include "printer/job.h"
#include "printer/printer.h"

extern char** environ;

namespace {

struct Measure {
    double seconds = 0;
    long peakKb = 0;  // the child's ru_maxrss
    bool ok = false;
};

using Clock = std::chrono::steady_clock;

// The children's time until the last ends, and the sum of their peaks.
Measure waitFor(const std::vector<pid_t>& pids, Clock::time_point start) {
    Measure all{0, 0, !pids.empty()};
    for (const pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid) {
            all.ok = false;
            continue;
        }
        all.peakKb += usage.ru_maxrss;
        all.ok = all.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return all;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `jobs` print jobs of the file at once, in one child process, on one printer.
Measure printInChild(const std::string& file, int jobs, const std::optional<std::filesystem::path>& pngDir) {
    const auto document = readFile(file);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        auto config = platform::standin::PrintingStandin::builtIn();
        if (pngDir) {
            config.outputDir = *pngDir;
        }
        config.writePngs = pngDir.has_value();
        platform::standin::PrintingStandin port(config);
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < jobs; ++i) {
            threads.emplace_back([&] {
                const auto printed = printer::printPdf(port, "Printer", document, 0, false);
                if (!printed) {
                    std::fprintf(stderr, "%s: %s\n", file.c_str(), printed.error().text().c_str());
                    ++failed;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        std::_Exit(failed == 0 ? 0 : 1);
    }
    return waitFor({pid}, start);
}

// `processes` mutool processes on the file at once.
Measure mutoolInChildren(const std::string& mutool, const std::string& file, int processes) {
    std::vector<std::string> args = {mutool, "draw", "-q", "-r", "600", "-c", "rgba", file};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    std::vector<pid_t> pids;
    for (int i = 0; i < processes; ++i) {
        pid_t pid = 0;
        pids.push_back(posix_spawn(&pid, mutool.c_str(), nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1);
    }
    return waitFor(pids, start);
}

// The fastest of the runs, with the largest peak seen.
template <class Run>
Measure best(int runs, Run run) {
    Measure result;
    for (int i = 0; i < runs; ++i) {
        const Measure m = run();
        if (!m.ok) {
            return m;
        }
        result.seconds = result.ok ? std::min(result.seconds, m.seconds) : m.seconds;
        result.peakKb = std::max(result.peakKb, m.peakKb);
        result.ok = true;
    }
    return result;
}

int pageCount(const std::string& file) {
    const auto bytes = readFile(file);
    auto doc = printer::Document::open(bytes);
    if (!doc) {
        return -1;
    }
    return doc->pageCount().value_or(-1);
}

// The goals: one page no slower than mutool, ten pages in half its time,
// longer documents no slower; and at most 500 MB resident for any of them.
constexpr long kPeakGoalMb = 500;
// Long documents run once: their runs vary less, and take long.
constexpr int kLongDocument = 10;
double timeGoal(int pages) { return pages > 1 && pages <= 10 ? 0.5 : 1.0; }

struct Row {
    std::string label;
    int pages = 0;
    Measure ours;
    Measure theirs;
    std::optional<double> goal;
};

bool printRow(const Row& row) {
    if (!row.ours.ok || !row.theirs.ok) {
        fmt::print("{:<26} failed ({})\n", row.label, !row.ours.ok ? "print path" : "mutool draw");
        return false;
    }
    const double ratio = row.ours.seconds / row.theirs.seconds;
    const long peakMb = row.ours.peakKb / 1024;
    const bool fast = !row.goal || ratio <= *row.goal;
    const bool small = peakMb <= kPeakGoalMb;
    fmt::print("{:<26} {:>5} {:>10.3f} s {:>10.3f} s {:>7.2f} {:>7} {:>9} MB {:>9} MB  {}\n", row.label, row.pages,
               row.ours.seconds, row.theirs.seconds, ratio, row.goal ? fmt::format("<= {:.1f}", *row.goal) : "-",
               peakMb, row.theirs.peakKb / 1024, fast && small ? "ok" : (fast ? "peak missed" : "time missed"));
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string mutool = "/usr/bin/mutool";
    std::optional<std::filesystem::path> pngDir;
    int concurrent = 0;
    std::string concurrentFile;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--mutool" && i + 1 < argc) {
            mutool = argv[++i];
        } else if (arg == "--png" && i + 1 < argc) {
            pngDir = argv[++i];
        } else if (arg == "--concurrent" && i + 2 < argc) {
            concurrent = std::max(1, std::atoi(argv[++i]));
            concurrentFile = argv[++i];
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: bench_print [--runs N] [--mutool PATH] [--png DIR] [--concurrent N FILE] FILE...\n");
        return 2;
    }

    fmt::print("print path on the simulated A4 600-dpi printer (no PNGs) beside `mutool draw -q -r 600 -c rgba`,\n"
               "on {} cores; best of {} runs each (one for documents of more than {} pages); peak = the child's\n"
               "maximum resident set (VmHWM), for mutool processes at once the sum of theirs; goals: time ratio\n"
               "as shown, print peak <= {} MB\n\n",
               std::thread::hardware_concurrency(), runs, kLongDocument, kPeakGoalMb);
    fmt::print("{:<26} {:>5} {:>12} {:>12} {:>7} {:>7} {:>12} {:>12}\n", "document", "pages", "print path",
               "mutool draw", "ratio", "goal", "print peak", "mutool peak");
    int failures = 0;
    for (const auto& file : files) {
        const int pages = pageCount(file);
        const int rowRuns = pages > kLongDocument ? 1 : runs;
        const Row row{std::filesystem::path(file).filename().string(), pages,
                      best(rowRuns, [&] { return printInChild(file, 1, pngDir); }),
                      best(rowRuns, [&] { return mutoolInChildren(mutool, file, 1); }), timeGoal(pages)};
        failures += printRow(row) ? 0 : 1;
    }
    if (concurrent > 0) {
        const Row row{fmt::format("{} x {} at once", concurrent, std::filesystem::path(concurrentFile).filename().string()),
                      concurrent * pageCount(concurrentFile),
                      best(runs, [&] { return printInChild(concurrentFile, concurrent, pngDir); }),
                      best(runs, [&] { return mutoolInChildren(mutool, concurrentFile, concurrent); }), std::nullopt};
        failures += printRow(row) ? 0 : 1;
    }
    return failures == 0 ? 0 : 1;
}
