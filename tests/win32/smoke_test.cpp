// Proves the harness: under Wine the spooler sees the CUPS queue, GDI can open
// it, and a whole print job comes out as a PDF file.

#include <windows.h>
#include <winspool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "win32/harness.h"
#include "handles/unique_any.h"

namespace {

using win32_testing::narrow;
using win32_testing::widen;

using UniqueDc = handles::UniqueAny<HDC, DeleteDC>;
using UniqueBrush = handles::UniqueAny<HBRUSH, DeleteObject>;

class Smoke : public win32_testing::QueueTest {
protected:
    UniqueDc printerDc() const {
        return UniqueDc(CreateDCW(L"WINSPOOL", widen(printer_).c_str(), nullptr, nullptr));
    }
};

std::vector<std::string> localPrinterNames() {
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    std::vector<BYTE> buffer(needed);
    if (!EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count)) {
        ADD_FAILURE() << "EnumPrintersW failed with error " << GetLastError();
        return {};
    }
    const auto* infos = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    std::vector<std::string> names;
    for (DWORD i = 0; i < count; ++i) {
        names.push_back(narrow(infos[i].pPrinterName));
    }
    return names;
}

TEST_F(Smoke, SpoolerListsTheQueue) {
    const auto names = localPrinterNames();
    EXPECT_NE(std::find(names.begin(), names.end(), printer_), names.end())
        << "printers seen: " << ::testing::PrintToString(names);
}

TEST_F(Smoke, QueueIsTheDefaultPrinter) {
    DWORD size = 0;
    EXPECT_FALSE(GetDefaultPrinterW(nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(size, 1u);
    std::wstring name(size, L'\0');
    ASSERT_TRUE(GetDefaultPrinterW(name.data(), &size)) << "error " << GetLastError();
    name.resize(size - 1);
    EXPECT_EQ(narrow(name), printer_);
}

TEST_F(Smoke, DeviceContextReportsAResolution) {
    const UniqueDc dc = printerDc();
    ASSERT_NE(dc, nullptr) << "CreateDCW failed with error " << GetLastError();
    EXPECT_GT(GetDeviceCaps(dc.get(), LOGPIXELSX), 0);
    EXPECT_GT(GetDeviceCaps(dc.get(), LOGPIXELSY), 0);
    EXPECT_GT(GetDeviceCaps(dc.get(), HORZRES), 0);
    EXPECT_GT(GetDeviceCaps(dc.get(), VERTRES), 0);
}

TEST_F(Smoke, PrintJobComesOutAsAPdf) {
    const UniqueDc dc = printerDc();
    ASSERT_NE(dc, nullptr) << "CreateDCW failed with error " << GetLastError();
    const std::string docName = win32_testing::uniqueDocName("smoke");
    const std::wstring wideDocName = widen(docName);

    DOCINFOW doc{};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = wideDocName.c_str();
    ASSERT_GT(StartDocW(dc.get(), &doc), 0) << "error " << GetLastError();
    ASSERT_GT(StartPage(dc.get()), 0) << "error " << GetLastError();
    const UniqueBrush brush(CreateSolidBrush(RGB(0, 0, 0)));
    ASSERT_NE(brush, nullptr);
    const int dpi = GetDeviceCaps(dc.get(), LOGPIXELSX);
    const RECT inch{dpi, dpi, 2 * dpi, 2 * dpi};
    EXPECT_NE(FillRect(dc.get(), &inch, brush.get()), 0);
    ASSERT_GT(EndPage(dc.get()), 0) << "error " << GetLastError();
    ASSERT_GT(EndDoc(dc.get()), 0) << "error " << GetLastError();

    const auto pdf = win32_testing::waitForPdf(pdfOut_, docName);
    ASSERT_TRUE(pdf.has_value()) << "no PDF named after " << docName << " in " << pdfOut_;
    EXPECT_EQ(win32_testing::pdfPageCount(win32_testing::readFile(*pdf)), 1);
}

}  // namespace
