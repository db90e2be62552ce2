#include "platform/win32/printing_win32.h"

#include <windows.h>
#include <winspool.h>

#include <cstring>

namespace platform::win32 {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide characters are UTF-16 units on Windows");

HDC hdc(DcHandle dc) { return reinterpret_cast<HDC>(static_cast<std::uintptr_t>(dc)); }
DcHandle handle(HDC dc) { return static_cast<DcHandle>(reinterpret_cast<std::uintptr_t>(dc)); }
HGDIOBJ gdiObject(GdiObject object) { return reinterpret_cast<HGDIOBJ>(static_cast<std::uintptr_t>(object)); }
GdiObject handle(HGDIOBJ object) { return static_cast<GdiObject>(reinterpret_cast<std::uintptr_t>(object)); }
LPCWSTR wide(const char16_t* text) { return reinterpret_cast<LPCWSTR>(text); }

}  // namespace

std::uint32_t PrintingWin32::lastError() { return GetLastError(); }

bool PrintingWin32::enumPrinters(std::uint32_t flags, std::span<std::byte> buffer, std::uint32_t& bytesNeeded,
                                 std::uint32_t& returned) {
    DWORD needed = 0;
    DWORD count = 0;
    const BOOL ok = EnumPrintersW(flags, nullptr, 2, buffer.empty() ? nullptr : reinterpret_cast<LPBYTE>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed, &count);
    bytesNeeded = needed;
    returned = count;
    return ok != FALSE;
}

PrinterInfo2 PrintingWin32::printerInfo(std::span<const std::byte> buffer, std::uint32_t index) {
    PRINTER_INFO_2W info;
    std::memcpy(&info, buffer.data() + std::size_t{index} * sizeof info, sizeof info);
    return {reinterpret_cast<const char16_t*>(info.pPrinterName), info.Attributes, info.Status};
}

bool PrintingWin32::getDefaultPrinter(char16_t* buffer, std::uint32_t& size) {
    DWORD units = size;
    const BOOL ok = GetDefaultPrinterW(reinterpret_cast<LPWSTR>(buffer), &units);
    size = units;
    return ok != FALSE;
}

DcHandle PrintingWin32::createIC(const char16_t* device) {
    return handle(CreateICW(nullptr, wide(device), nullptr, nullptr));
}

DcHandle PrintingWin32::createDC(const char16_t* device) {
    return handle(CreateDCW(nullptr, wide(device), nullptr, nullptr));
}

DcHandle PrintingWin32::createCompatibleDC(DcHandle dc) { return handle(CreateCompatibleDC(hdc(dc))); }

bool PrintingWin32::deleteDC(DcHandle dc) { return DeleteDC(hdc(dc)) != FALSE; }

int PrintingWin32::getDeviceCaps(DcHandle dc, int index) { return GetDeviceCaps(hdc(dc), index); }

int PrintingWin32::startDoc(DcHandle dc, const DocInfo& info) {
    DOCINFOW doc{};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = wide(info.docName);
    doc.lpszOutput = wide(info.output);
    doc.lpszDatatype = wide(info.datatype);
    doc.fwType = info.type;
    return StartDocW(hdc(dc), &doc);
}

int PrintingWin32::startPage(DcHandle dc) { return StartPage(hdc(dc)); }

int PrintingWin32::endPage(DcHandle dc) { return EndPage(hdc(dc)); }

int PrintingWin32::endDoc(DcHandle dc) { return EndDoc(hdc(dc)); }

int PrintingWin32::abortDoc(DcHandle dc) { return AbortDoc(hdc(dc)); }

DibSection PrintingWin32::createDIBSection(DcHandle dc, const BitmapInfoHeader& header, std::uint32_t usage) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = header.biSize;
    info.bmiHeader.biWidth = header.biWidth;
    info.bmiHeader.biHeight = header.biHeight;
    info.bmiHeader.biPlanes = header.biPlanes;
    info.bmiHeader.biBitCount = header.biBitCount;
    info.bmiHeader.biCompression = header.biCompression;
    info.bmiHeader.biSizeImage = header.biSizeImage;
    info.bmiHeader.biXPelsPerMeter = header.biXPelsPerMeter;
    info.bmiHeader.biYPelsPerMeter = header.biYPelsPerMeter;
    info.bmiHeader.biClrUsed = header.biClrUsed;
    info.bmiHeader.biClrImportant = header.biClrImportant;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(hdc(dc), &info, usage, &bits, nullptr, 0);
    return {handle(static_cast<HGDIOBJ>(bitmap)), bitmap == nullptr ? nullptr : bits};
}

GdiObject PrintingWin32::selectObject(DcHandle dc, GdiObject object) {
    return handle(SelectObject(hdc(dc), gdiObject(object)));
}

bool PrintingWin32::bitBlt(DcHandle dest, int x, int y, int width, int height, DcHandle source, int sourceX,
                           int sourceY, std::uint32_t rop) {
    return BitBlt(hdc(dest), x, y, width, height, hdc(source), sourceX, sourceY, rop) != FALSE;
}

bool PrintingWin32::deleteObject(GdiObject object) { return DeleteObject(gdiObject(object)) != FALSE; }

}  // namespace platform::win32
