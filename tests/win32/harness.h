#pragma once

// What the Windows tests share about the harness that scripts/run-windows-tests.sh
// sets up: a CUPS queue printing to PDF files, set as the default printer.

#include <windows.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/utf16.h"
#include "support/files.h"

namespace win32_testing {

// The cups-pdf output folder, as a Windows path.
inline constexpr const char* kPdfOutVar = "DOCKHAND_PDF_OUT";
// The cups-pdf queue's name, which is also the default printer.
inline constexpr const char* kPrinterVar = "DOCKHAND_TEST_PRINTER";

// The value of a variable the harness sets; empty when the test runs outside it.
inline std::string harnessEnv(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// A test of the cups-pdf queue: skipped when the test runs outside the
// harness, which alone sets the queue up.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        printer_ = harnessEnv(kPrinterVar);
        pdfOut_ = harnessEnv(kPdfOutVar);
        if (printer_.empty() || pdfOut_.empty()) {
            GTEST_SKIP() << "run through scripts/run-windows-tests.sh";
        }
    }

    std::string printer_;
    std::string pdfOut_;
};

// UTF-8 <-> the wide strings of the W calls (wchar_t and char16_t are both
// UTF-16 units on Windows).
inline std::wstring widen(std::string_view text) {
    const std::u16string units = platform::toUtf16(text);
    return std::wstring(units.begin(), units.end());
}

inline std::string narrow(std::wstring_view text) {
    return platform::toUtf8(std::u16string(text.begin(), text.end()));
}

// A document name that no other job of this run has, from the process and the
// time (Wine reuses process ids). Made of letters, digits and '-', which cups-pdf
// keeps as they are: the job's file is then "<name>.pdf".
inline std::string uniqueDocName(std::string_view stem) {
    static std::atomic<unsigned> counter{0};
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks);
    return std::string(stem) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(ticks.QuadPart) + "-" + std::to_string(++counter);
}

using support::readFile;

// True once a PDF is completely written: Ghostscript writes the file in place,
// so a file seen early can still lack its trailer.
inline bool isCompletePdf(std::string_view bytes) {
    if (!bytes.starts_with("%PDF-")) {
        return false;
    }
    const auto end = bytes.find_last_not_of(" \r\n");
    return end != std::string_view::npos && bytes.substr(0, end + 1).ends_with("%%EOF");
}

// The number of page objects in a PDF as Ghostscript's pdfwrite writes it: no
// object streams, one "/Type/Page" (spaces optional) per page.
inline int pdfPageCount(std::string_view bytes) {
    constexpr std::string_view kType = "/Type";
    constexpr std::string_view kPage = "/Page";
    int pages = 0;
    for (auto at = bytes.find(kType); at != std::string_view::npos; at = bytes.find(kType, at + 1)) {
        auto value = bytes.find_first_not_of(" \r\n\t", at + kType.size());
        if (value == std::string_view::npos || bytes.substr(value, kPage.size()) != kPage) {
            continue;
        }
        value += kPage.size();
        if (value == bytes.size() || !std::isalnum(static_cast<unsigned char>(bytes[value]))) {
            ++pages;
        }
    }
    return pages;
}

// Waits for the finished PDF of the job called docName (see uniqueDocName) in
// cups-pdf's output folder dir. The job leaves the process before CUPS and
// Ghostscript turn it into a file, so this polls, for at most `limit`.
inline std::optional<std::filesystem::path> waitForPdf(
    const std::filesystem::path& dir, std::string_view docName,
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const std::filesystem::path path = dir / (std::string(docName) + ".pdf");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (isCompletePdf(readFile(path))) {
            return path;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace win32_testing
