#pragma once

// The printing port on Windows: winspool and GDI, forwarded call for call.
// Only handles and texts are translated (wide characters are UTF-16 here);
// every handle handed out belongs to the caller's owners.

#include "platform/printing.h"

namespace platform::win32 {

class PrintingWin32 final : public Printing {
public:
    std::uint32_t lastError() override;
    bool enumPrinters(std::uint32_t flags, std::span<std::byte> buffer, std::uint32_t& bytesNeeded,
                      std::uint32_t& returned) override;
    PrinterInfo2 printerInfo(std::span<const std::byte> buffer, std::uint32_t index) override;
    bool getDefaultPrinter(char16_t* buffer, std::uint32_t& size) override;
    DcHandle createIC(const char16_t* device) override;
    DcHandle createDC(const char16_t* device) override;
    DcHandle createCompatibleDC(DcHandle dc) override;
    bool deleteDC(DcHandle dc) override;
    int getDeviceCaps(DcHandle dc, int index) override;
    int startDoc(DcHandle dc, const DocInfo& info) override;
    int startPage(DcHandle dc) override;
    int endPage(DcHandle dc) override;
    int endDoc(DcHandle dc) override;
    int abortDoc(DcHandle dc) override;
    DibSection createDIBSection(DcHandle dc, const BitmapInfoHeader& header, std::uint32_t usage) override;
    GdiObject selectObject(DcHandle dc, GdiObject object) override;
    bool bitBlt(DcHandle dest, int x, int y, int width, int height, DcHandle source, int sourceX, int sourceY,
                std::uint32_t rop) override;
    bool deleteObject(GdiObject object) override;
};

}  // namespace platform::win32
