// Times the whole print path (document, rendering at 600 dpi, bitmaps, job
// calls) on the simulated printer, without writing PNGs, beside
// `mutool draw -q -r 600 -c rgba FILE` on the same files, each in a child
// process of its own so that its peak memory is its own.
//
//   bench_print [--runs N] [--mutool PATH] [--png DIR] FILE...
//
// With --png the sheets are written to DIR as the stand-in records them (for
// a look at what was printed; the timing then includes the PNG encoding).

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/printing_standin.h"
#include "printer/document.h"
#include "printer/printer.h"

extern char** environ;

namespace {

struct Measure {
    double seconds = 0;
    long peakKb = 0;  // the child's ru_maxrss
    bool ok = false;
};

using Clock = std::chrono::steady_clock;

Measure waitFor(pid_t pid, Clock::time_point start) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return {};
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {seconds, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Measure printInChild(const std::string& file, const std::optional<std::filesystem::path>& pngDir) {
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
        const auto printed = printer::PrintPDF(port, "Printer", document, 0, false);
        if (!printed) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), printed.error().text().c_str());
        }
        std::_Exit(printed ? 0 : 1);
    }
    return pid < 0 ? Measure{} : waitFor(pid, start);
}

Measure mutoolInChild(const std::string& mutool, const std::string& file) {
    std::vector<std::string> args = {mutool, "draw", "-q", "-r", "600", "-c", "rgba", file};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, mutool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return {};
    }
    return waitFor(pid, start);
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

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string mutool = "/usr/bin/mutool";
    std::optional<std::filesystem::path> pngDir;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--mutool" && i + 1 < argc) {
            mutool = argv[++i];
        } else if (arg == "--png" && i + 1 < argc) {
            pngDir = argv[++i];
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: bench_print [--runs N] [--mutool PATH] [--png DIR] FILE...\n");
        return 2;
    }

    fmt::print("print path on the simulated A4 600-dpi printer (no PNGs) beside `mutool draw -q -r 600 -c rgba`;\n"
               "best of {} runs each, peak memory = the child's maximum resident set\n\n",
               runs);
    fmt::print("{:<24} {:>5} {:>12} {:>12} {:>7} {:>12} {:>12}\n", "document", "pages", "print path", "mutool draw",
               "ratio", "print peak", "mutool peak");
    int failures = 0;
    for (const auto& file : files) {
        const Measure ours = best(runs, [&] { return printInChild(file, pngDir); });
        const Measure theirs = best(runs, [&] { return mutoolInChild(mutool, file); });
        if (!ours.ok || !theirs.ok) {
            fmt::print("{:<24} failed ({})\n", std::filesystem::path(file).filename().string(),
                       !ours.ok ? "print path" : "mutool draw");
            ++failures;
            continue;
        }
        fmt::print("{:<24} {:>5} {:>10.3f} s {:>10.3f} s {:>7.2f} {:>9} MB {:>9} MB\n",
                   std::filesystem::path(file).filename().string(), pageCount(file), ours.seconds, theirs.seconds,
                   ours.seconds / theirs.seconds, ours.peakKb / 1024, theirs.peakKb / 1024);
    }
    return failures == 0 ? 0 : 1;
}
