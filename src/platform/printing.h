#pragma once

// The printer spooler and GDI as the printer module needs them: printer
// records, the default printer, device contexts and their capabilities, and
// the job, page, bitmap and copy calls. Each call is the Windows call of the
// same name with its arguments and its result as they are; every check of a
// result, every error text and the order of release belong to the caller.
//
// Texts cross this interface as NUL-terminated UTF-16, as the wide-character
// calls take and give them, so that the decoding rules stay with the caller.

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

// Opaque handles. 0 is the null handle, which every failing call gives.
enum class DcHandle : std::uintptr_t { null = 0 };
// Bitmaps and whatever else SelectObject can hand back.
enum class GdiObject : std::uintptr_t { null = 0 };

// EnumPrinters flags and the PRINTER_INFO_2 bits the caller reads.
inline constexpr std::uint32_t kPrinterEnumLocal = 0x2;
inline constexpr std::uint32_t kPrinterEnumConnections = 0x4;
inline constexpr std::uint32_t kPrinterAttributeWorkOffline = 0x400;

// GetDeviceCaps indexes.
namespace caps {
inline constexpr int kHorzRes = 8;
inline constexpr int kVertRes = 10;
inline constexpr int kLogPixelsX = 88;
inline constexpr int kLogPixelsY = 90;
inline constexpr int kPhysicalWidth = 110;
inline constexpr int kPhysicalHeight = 111;
inline constexpr int kPhysicalOffsetX = 112;
inline constexpr int kPhysicalOffsetY = 113;
}  // namespace caps

inline constexpr std::uint32_t kSrcCopy = 0x00CC0020;
inline constexpr std::uint32_t kDibRgbColors = 0;
inline constexpr std::uint32_t kBiRgb = 0;

// Win32 error codes the stand-in sets and tests name.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidPrinterName = 1801;

// The members of one PRINTER_INFO_2 record that are read. The name points
// into the buffer that enumPrinters filled and lives as long as that buffer.
struct PrinterInfo2 {
    const char16_t* printerName = nullptr;
    std::uint32_t attributes = 0;
    std::uint32_t status = 0;
};

// BITMAPINFOHEADER, member for member.
struct BitmapInfoHeader {
    std::uint32_t biSize = 40;
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;
    std::uint16_t biPlanes = 1;
    std::uint16_t biBitCount = 0;
    std::uint32_t biCompression = kBiRgb;
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
};

// DOCINFOW without cbSize, which the implementation fills in.
struct DocInfo {
    const char16_t* docName = nullptr;
    const char16_t* output = nullptr;
    const char16_t* datatype = nullptr;
    std::uint32_t type = 0;
};

// CreateDIBSection's two results: the bitmap and its pixel memory.
struct DibSection {
    GdiObject bitmap = GdiObject::null;
    void* bits = nullptr;
};

class Printing {
public:
    virtual ~Printing() = default;

    // GetLastError of the calling thread, after a call of this interface failed.
    [[nodiscard]] virtual std::uint32_t lastError() = 0;

    // EnumPrinters with no server name at level 2. `buffer` may be smaller than
    // the records need: the call then fails and reports the bytes it needs.
    [[nodiscard]] virtual bool enumPrinters(std::uint32_t flags, std::span<std::byte> buffer,
                                            std::uint32_t& bytesNeeded, std::uint32_t& returned) = 0;
    // Record `index` of a buffer that a successful enumPrinters filled.
    [[nodiscard]] virtual PrinterInfo2 printerInfo(std::span<const std::byte> buffer, std::uint32_t index) = 0;

    // GetDefaultPrinterW: `size` is the buffer's length in units on the way in
    // and the length the name needs, NUL included, on the way out.
    [[nodiscard]] virtual bool getDefaultPrinter(char16_t* buffer, std::uint32_t& size) = 0;

    // CreateICW / CreateDCW with no driver name, no output and no device mode.
    [[nodiscard]] virtual DcHandle createIC(const char16_t* device) = 0;
    [[nodiscard]] virtual DcHandle createDC(const char16_t* device) = 0;
    [[nodiscard]] virtual DcHandle createCompatibleDC(DcHandle dc) = 0;
    virtual bool deleteDC(DcHandle dc) = 0;
    [[nodiscard]] virtual int getDeviceCaps(DcHandle dc, int index) = 0;

    [[nodiscard]] virtual int startDoc(DcHandle dc, const DocInfo& info) = 0;
    [[nodiscard]] virtual int startPage(DcHandle dc) = 0;
    [[nodiscard]] virtual int endPage(DcHandle dc) = 0;
    [[nodiscard]] virtual int endDoc(DcHandle dc) = 0;
    virtual int abortDoc(DcHandle dc) = 0;

    // CreateDIBSection with no file mapping; header.biSize must be 40 and
    // there is no colour table.
    [[nodiscard]] virtual DibSection createDIBSection(DcHandle dc, const BitmapInfoHeader& header,
                                                      std::uint32_t usage) = 0;
    // The object it replaces, or null on failure.
    virtual GdiObject selectObject(DcHandle dc, GdiObject object) = 0;
    [[nodiscard]] virtual bool bitBlt(DcHandle dest, int x, int y, int width, int height, DcHandle source,
                                      int sourceX, int sourceY, std::uint32_t rop) = 0;
    virtual bool deleteObject(GdiObject object) = 0;
};

}  // namespace platform
