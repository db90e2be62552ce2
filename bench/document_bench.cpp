// What documents that are hard on the print path cost, each in a child
// process of its own so that its peak memory is its own, on the simulated
// A4 600-dpi printer with the default bounds:
//
// - two small hostile documents, printed whole: forms drawing each other
//   twice, 30 levels deep (2^30 squares from 5 KB), and 5,000,000 nested
//   graphics states (Flate-compressed, 20 KB): the answer, the time it took
//   and the peak resident memory;
// - long documents of one line of text on each A4 page: the time until the
//   first page is drawn, taking the steps a print job takes before it (open,
//   count and measure every page, draw the first), and the peak memory.
//
//   bench_documents [--timeout SECONDS] [--hostile] [--pages N]...
//
// With neither --hostile nor --pages, both kinds run, the long documents with
// 1,000, 10,000 and 100,000 pages; with either, only what is asked for.
// A child still running after the timeout (default 120 s) is killed, and its
// row says so with the peak it had reached.

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/printing_standin.h"
#include "printer/document.h"
#include "printer/job.h"
#include "support/pdf_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The child's peak resident memory so far, in kB (VmHWM).
long peakKbOf(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

struct Outcome {
    std::string answer;  // the child's one line, or why there is none
    double seconds = 0;
    long peakKb = 0;
};

// Runs `work` in a child, which writes its answer to a pipe; kills it after `timeout`.
Outcome inChild(const std::function<std::string()>& work, double timeout) {
    int out[2];
    if (pipe(out) != 0) {
        return {"no pipe"};
    }
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const std::string answer = work();
        (void)!write(out[1], answer.data(), answer.size());
        std::_Exit(0);
    }
    close(out[1]);
    Outcome outcome;
    int status = 0;
    rusage usage{};
    for (;;) {
        outcome.peakKb = std::max(outcome.peakKb, peakKbOf(pid));
        if (wait4(pid, &status, WNOHANG, &usage) == pid) {
            outcome.seconds = secondsSince(start);
            outcome.peakKb = std::max(outcome.peakKb, usage.ru_maxrss);
            break;
        }
        if (secondsSince(start) > timeout) {
            kill(pid, SIGKILL);
            (void)wait4(pid, &status, 0, &usage);
            outcome.seconds = secondsSince(start);
            close(out[0]);
            outcome.answer = fmt::format("killed after {:.0f} s, still running", timeout);
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    char buffer[512];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    close(out[0]);
    outcome.answer = got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "no answer";
    return outcome;
}

std::string printed(const std::string& document) {
    auto config = platform::standin::PrintingStandin::builtIn();
    config.writePngs = false;
    platform::standin::PrintingStandin port(config);
    const auto result = printer::printPdf(port, "Printer", bytes(document), 0, false);
    return result ? "printed" : result.error().text();
}

// The steps of a print job before its first page is drawn, timed.
std::string firstPage(const std::string& document) {
    const auto start = Clock::now();
    const auto body = bytes(document);
    auto doc = printer::Document::open(body);
    if (!doc) {
        return doc.error().text();
    }
    const int pages = doc->pageCount().value_or(0);
    std::vector<printer::PageSize> sizes;
    for (int i = 0; i < pages; ++i) {
        auto size = doc->rasterSize(i, 600);
        if (!size) {
            return size.error().text();
        }
        sizes.push_back(*size);
    }
    const double measured = secondsSince(start);
    std::vector<std::uint8_t> pixels(printer::dibBytes(sizes.at(0)));
    if (auto drawn = doc->render(0, 600, sizes[0], pixels); !drawn) {
        return drawn.error().text();
    }
    return fmt::format("first page drawn after {:.3f} s ({} pages measured in {:.3f} s)", secondsSince(start), pages,
                       measured);
}

void printRow(const std::string& label, const Outcome& outcome) {
    fmt::print("{:<50} {:>9.2f} s {:>8} MB  {}\n", label, outcome.seconds, outcome.peakKb / 1024, outcome.answer);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double timeout = 120;
    bool hostile = false;
    std::vector<int> pageCounts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--timeout" && i + 1 < argc) {
            timeout = std::atof(argv[++i]);
        } else if (arg == "--hostile") {
            hostile = true;
        } else if (arg == "--pages" && i + 1 < argc) {
            pageCounts.push_back(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_documents [--timeout SECONDS] [--hostile] [--pages N]...\n");
            return 2;
        }
    }
    if (!hostile && pageCounts.empty()) {
        hostile = true;
        pageCounts = {1'000, 10'000, 100'000};
    }

    fmt::print("hard documents on the simulated A4 600-dpi printer, default bounds, one child process each;\n"
               "peak = the child's maximum resident set (VmHWM)\n\n");
    fmt::print("{:<50} {:>11} {:>11}  {}\n", "document", "time", "peak", "answer");
    if (hostile) {
        const std::string doubling = support::pdfOfDoublingForms(30);
        printRow(fmt::format("30 forms each drawing the next twice, {} KB", doubling.size() / 1024),
                 inChild([&] { return printed(doubling); }, timeout));
        const std::string saves = support::pdfOfNestedSaves(5'000'000);
        printRow(fmt::format("5,000,000 nested q, {} KB", saves.size() / 1024),
                 inChild([&] { return printed(saves); }, timeout));
    }
    for (const int pages : pageCounts) {
        const std::string document =
            support::pdfWithPages(pages, 595, 842, "BT /F1 12 Tf 72 770 Td (A line of text on a long document.) Tj ET");
        printRow(fmt::format("{} A4 pages, {} KB: up to the first page", pages, document.size() / 1024),
                 inChild([&] { return firstPage(document); }, timeout));
    }
    return 0;
}
