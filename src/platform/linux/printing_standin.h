#pragma once

// A simulated Windows terminal's printers behind the printing port: printer
// records, the default printer, device contexts with their capabilities, and
// print jobs recorded in an output folder a person can open (a folder per job
// with job.json and one PNG per page showing the sheet as it comes out of the
// printer). Tests build one per case, inject faults into any call and read back
// the calls made, the jobs and the printed sheets; nothing is shared between
// instances.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "json/json.h"
#include "platform/sim/bounded_log.h"
#include "platform/sim/call_journal.h"
#include "platform/printing.h"

namespace platform::standin {

class PrintingStandin final : public Printing {
public:
    // One printer; sizes in device units. The defaults are an A4 sheet at 600 dpi.
    struct Printer {
        std::string name;
        std::uint32_t status = 0;      // PRINTER_INFO_2 Status word
        std::uint32_t attributes = 0;  // PRINTER_INFO_2 Attributes
        int dpiX = 600;                // LOGPIXELSX
        int dpiY = 600;                // LOGPIXELSY
        int physicalWidth = 4960;      // PHYSICALWIDTH
        int physicalHeight = 7016;     // PHYSICALHEIGHT
        int printableWidth = 4760;     // HORZRES
        int printableHeight = 6816;    // VERTRES
        int physicalOffsetX = 100;     // PHYSICALOFFSETX
        int physicalOffsetY = 100;     // PHYSICALOFFSETY
    };

    struct Config {
        std::vector<Printer> printers;  // in enumeration order
        std::string defaultPrinter;     // empty: the terminal has no default printer
        std::filesystem::path outputDir;  // where jobs are recorded; empty: nowhere
        bool writePngs = true;          // one PNG per page (off for benchmarks)
        bool keepSheets = false;        // keep each printed sheet in memory (tests)
    };

    // The built-in terminal: one available A4 600-dpi printer, "Printer", the default.
    [[nodiscard]] static Config builtIn();

    // The terminal file's printers section:
    //   {"printers": [{"name": "...", "status": 0, "attributes": 0, "dpiX": 600, "dpiY": 600,
    //                  "physicalWidth": 4960, "physicalHeight": 7016,
    //                  "printableWidth": 4760, "printableHeight": 6816,
    //                  "physicalOffsetX": 100, "physicalOffsetY": 100}],
    //    "defaultPrinter": "..."}
    // A null section is the built-in terminal. Without "printers" the built-in
    // printer serves; a printer's missing sizes are the A4 600-dpi ones; without
    // "defaultPrinter" there is no default printer.
    [[nodiscard]] static errors::Result<Config> configFromJson(const json::Value& section);
    [[nodiscard]] static errors::Result<std::shared_ptr<PrintingStandin>> fromJson(
        const json::Value& section, std::filesystem::path outputDir);

    explicit PrintingStandin(Config config);
    ~PrintingStandin() override;

    // --- faults ---------------------------------------------------------------------
    // A call that does nothing but return `result` (a handle value for calls
    // that give handles, 0 for null; 0 for FALSE) and set the thread's last
    // error to `lastError` when that is not 0 (see sim/fault_plan.h). Calls
    // are named as in Windows:
    // "EnumPrinters", "GetDefaultPrinter", "CreateIC", "CreateDC",
    // "CreateCompatibleDC", "DeleteDC", "GetDeviceCaps", "StartDoc", "StartPage",
    // "EndPage", "EndDoc", "AbortDoc", "CreateDIBSection", "SelectObject",
    // "BitBlt", "DeleteObject".
    struct Fault {
        std::string call;
        int occurrence = 0;  // the n-th call of that name, counting from 1; 0: every call
        std::int64_t result = 0;
        std::uint32_t lastError = 0;
    };
    void inject(Fault fault);

    // --- what happened --------------------------------------------------------------
    // The calls in order, the most recent kLogCapacity of them, e.g.
    // "CreateDC(Printer) = dc1", "DeleteObject(bmp1) = 1". Handles are named by
    // kind and number: ic, dc (printing), mem (memory context), bmp, stock (a
    // memory context's own bitmap).
    [[nodiscard]] std::vector<std::string> calls() const;
    // Device contexts and bitmaps made and not yet released.
    [[nodiscard]] std::size_t openHandles() const;

    // A printed sheet: the physical page, RGB rows top to bottom, white where
    // nothing was drawn.
    struct Sheet {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgb;
        [[nodiscard]] std::uint32_t pixel(int x, int y) const;  // 0xRRGGBB
    };
    enum class JobState { printing, ended, aborted };
    struct Job {
        std::string document;
        std::string datatype;
        std::string printer;
        JobState state = JobState::printing;
        int pages = 0;                 // pages ended
        std::vector<Sheet> sheets;     // with keepSheets
        std::filesystem::path folder;  // empty without an output folder
    };
    // The jobs in order of their start: every job still printing, and the most
    // recent kLogCapacity that have ended.
    [[nodiscard]] std::vector<Job> jobs() const;

    // --- the port -------------------------------------------------------------------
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

private:
    enum class Kind { info, printing, memory, bitmap, stock };
    struct Object;
    struct JobRecord;
    template <class Result>
    struct Done;

    // One port call under the journal's lock, recorded as "Name(args) =
    // result": a planned fault answers in its place, otherwise `work` does it.
    // `args` gives the arguments' text once the lock is held.
    template <class Result, class Args, class Work>
    Result perform(std::string_view name, const Args& args, const Work& work);
    // A call on the job of a printing context: refused with SP_ERROR when the
    // context has no job or `ready` says the job is not ready for it.
    template <class Ready, class Work>
    int onJob(std::string_view name, DcHandle dc, const Ready& ready, const Work& work);
    [[nodiscard]] std::string shown(int value) const;
    [[nodiscard]] std::string shown(bool value) const;
    [[nodiscard]] std::string shown(DcHandle value) const;
    [[nodiscard]] std::string shown(GdiObject value) const;
    [[nodiscard]] std::string shown(const DibSection& value) const;
    void setLastError(std::uint32_t code);
    std::uintptr_t make(Kind kind, std::unique_ptr<Object> object);
    std::string handleName(std::uintptr_t value) const;
    Object* find(std::uintptr_t value, std::initializer_list<Kind> kinds);
    const Printer* printerNamed(const char16_t* device) const;
    DcHandle createContext(const char* call, Kind kind, const char16_t* device);
    JobRecord* openJob(DcHandle dc);
    // Ends the job; the record may be dropped from jobs_, so the caller must not use it after.
    void endJob(JobRecord& job, JobState state);
    void writeJobFile(const JobRecord& job);
    // BitBlt's copy of a bitmap onto the sheet of the job's open page.
    void copyToSheet(JobRecord& job, const Object& bitmap, int x, int y, int width, int height, int sourceX,
                     int sourceY);

    Config config_;
    // Tells this stand-in's last error apart from another's on the same thread.
    const std::uint64_t serial_;
    CallJournal<Fault, std::string> journal_;
    std::map<Kind, std::uintptr_t> kindCounts_;
    std::map<std::uintptr_t, std::unique_ptr<Object>> objects_;
    std::deque<std::unique_ptr<JobRecord>> jobs_;
    int jobsStarted_ = 0;
};

}  // namespace platform::standin
