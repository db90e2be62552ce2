#include "platform/linux/printing_standin.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "ascii/ascii.h"
#include "platform/linux/output.h"
#include "platform/memory.h"
#include "platform/utf16.h"

namespace platform::standin {

namespace {

constexpr int kSpError = -1;
constexpr std::uint32_t kErrorWriteFault = 29;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;

std::u16string_view terminated(const char16_t* text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

std::string_view stateName(PrintingStandin::JobState state) {
    switch (state) {
        case PrintingStandin::JobState::printing: return "printing";
        case PrintingStandin::JobState::ended: return "ended";
        case PrintingStandin::JobState::aborted: return "aborted";
    }
    return "printing";
}

constexpr std::string_view kindPrefixes[] = {"ic", "dc", "mem", "bmp", "stock"};

// A handle's value holds its kind and its number within the kind, so that a
// released handle is still named in the call log without keeping anything of it.
constexpr int kKindBits = 3;

// Windows keeps the last error per thread. One slot per thread, tagged with
// the stand-in that set it: a thread that ends leaves nothing behind.
struct LastError {
    std::uint64_t owner = 0;
    std::uint32_t code = 0;
};
thread_local LastError lastErrorSlot;
std::atomic<std::uint64_t> nextSerial{1};

}  // namespace

struct PrintingStandin::JobRecord {
    Job job;
    const Printer* printer = nullptr;
    bool pageOpen = false;
    std::optional<Sheet> sheet;  // the page being printed, when sheets are made
};

struct PrintingStandin::Object {
    Kind kind = Kind::info;
    const Printer* printer = nullptr;  // information and printing contexts
    JobRecord* job = nullptr;          // printing context: its open job
    std::uintptr_t selected = 0;       // memory context: the bitmap selected into it
    std::uintptr_t stock = 0;          // memory context: its own bitmap
    std::uintptr_t selectedInto = 0;   // bitmap: the memory context that holds it
    BitmapInfoHeader header;           // bitmap
    // Bitmap: fresh zero pages, as Windows maps for a DIB section.
    LargeBuffer bits;
};

std::uint32_t PrintingStandin::Sheet::pixel(int x, int y) const {
    const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return (std::uint32_t{rgb[at]} << 16) | (std::uint32_t{rgb[at + 1]} << 8) | rgb[at + 2];
}

PrintingStandin::Config PrintingStandin::builtIn() {
    Config config;
    config.printers.push_back(Printer{.name = "Printer"});
    config.defaultPrinter = "Printer";
    return config;
}

errors::Result<PrintingStandin::Config> PrintingStandin::configFromJson(const json::Value& section) {
    Config config = builtIn();
    if (section.kind == json::Kind::null) {
        return config;
    }
    bool printersGiven = false;
    std::vector<Printer> printers;
    std::string defaultPrinter;
    std::optional<errors::Error> itemError;

    auto intField = [](std::string_view key, int& out) {
        return json::Field{key, [&out](const json::Value& value) -> json::FieldResult {
                               std::int64_t wide = 0;
                               if (auto read = json::int64Into(wide)(value); !read) {
                                   return read;
                               }
                               if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
                                   return std::unexpected(json::Mismatch("int32"));
                               }
                               out = static_cast<int>(wide);
                               return {};
                           }};
    };
    auto wordField = [](std::string_view key, std::uint32_t& out) {
        return json::Field{key, [&out](const json::Value& value) -> json::FieldResult {
                               std::int64_t wide = 0;
                               if (auto read = json::int64Into(wide)(value); !read) {
                                   return read;
                               }
                               if (wide < 0 || wide > std::numeric_limits<std::uint32_t>::max()) {
                                   return std::unexpected(json::Mismatch("uint32"));
                               }
                               out = static_cast<std::uint32_t>(wide);
                               return {};
                           }};
    };
    auto readPrinters = [&](const json::Value& value) -> json::FieldResult {
        if (value.kind != json::Kind::array) {
            return std::unexpected(json::Mismatch("array"));
        }
        printersGiven = true;
        for (const json::Value& item : value.items) {
            Printer p;
            const std::vector<json::Field> fields = {
                {"name", json::stringInto(p.name)},
                wordField("status", p.status),
                wordField("attributes", p.attributes),
                intField("dpiX", p.dpiX),
                intField("dpiY", p.dpiY),
                intField("physicalWidth", p.physicalWidth),
                intField("physicalHeight", p.physicalHeight),
                intField("printableWidth", p.printableWidth),
                intField("printableHeight", p.printableHeight),
                intField("physicalOffsetX", p.physicalOffsetX),
                intField("physicalOffsetY", p.physicalOffsetY),
            };
            if (item.kind != json::Kind::object) {
                return errors::fail(errors::Error(
                    fmt::format("printer #{}: a printer is an object, not {}", printers.size() + 1,
                                json::kindName(item.kind))));
            }
            if (auto read = json::readObject(item, fields); !read) {
                return std::unexpected(
                    errors::Error::wrap(fmt::format("printer #{}", printers.size() + 1), read.error()));
            }
            printers.push_back(std::move(p));
        }
        return {};
    };
    const std::vector<json::Field> fields = {
        {"printers", readPrinters},
        {"defaultPrinter", json::stringInto(defaultPrinter)},
    };
    if (auto read = json::readObject(section, fields); !read) {
        return errors::forward(read);
    }
    if (!printersGiven) {
        return config;
    }

    for (std::size_t i = 0; i < printers.size(); ++i) {
        const Printer& p = printers[i];
        const auto fail = [&](std::string_view what) {
            return errors::fail(fmt::format("printer {:?}: {}", p.name, what));
        };
        if (p.name.empty()) {
            return errors::fail(fmt::format("printer #{}: no name", i + 1));
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (ascii::equalIgnoringCase(toUtf16(printers[j].name), toUtf16(p.name))) {
                return fail("named twice");
            }
        }
        if (p.dpiX <= 0 || p.dpiY <= 0) {
            return fail("resolutions must be positive");
        }
        if (p.physicalWidth <= 0 || p.physicalHeight <= 0 || p.printableWidth <= 0 || p.printableHeight <= 0) {
            return fail("sizes must be positive");
        }
        if (p.physicalOffsetX < 0 || p.physicalOffsetY < 0 ||
            p.physicalOffsetX + static_cast<std::int64_t>(p.printableWidth) > p.physicalWidth ||
            p.physicalOffsetY + static_cast<std::int64_t>(p.printableHeight) > p.physicalHeight) {
            return fail("the printable area must lie on the sheet");
        }
    }
    if (!defaultPrinter.empty() &&
        std::ranges::none_of(printers, [&](const Printer& p) { return p.name == defaultPrinter; })) {
        return errors::fail(fmt::format("default printer {:?} is not among the printers", defaultPrinter));
    }
    config.printers = std::move(printers);
    config.defaultPrinter = std::move(defaultPrinter);
    return config;
}

errors::Result<std::shared_ptr<PrintingStandin>> PrintingStandin::fromJson(const json::Value& section,
                                                                           std::filesystem::path outputDir) {
    auto config = configFromJson(section);
    if (!config) {
        return errors::forward(config);
    }
    config->outputDir = std::move(outputDir);
    return std::make_shared<PrintingStandin>(std::move(*config));
}

PrintingStandin::PrintingStandin(Config config) : config_(std::move(config)), serial_(nextSerial++) {}

PrintingStandin::~PrintingStandin() = default;

void PrintingStandin::inject(Fault fault) { journal_.plan(std::move(fault)); }

std::vector<std::string> PrintingStandin::calls() const { return journal_.entries(); }

std::size_t PrintingStandin::openHandles() const {
    const auto lock = journal_.lock();
    return static_cast<std::size_t>(std::ranges::count_if(objects_, [](const auto& entry) {
        return entry.second->kind != Kind::stock;
    }));
}

std::vector<PrintingStandin::Job> PrintingStandin::jobs() const {
    const auto lock = journal_.lock();
    std::vector<Job> out;
    for (const auto& record : jobs_) {
        out.push_back(record->job);
    }
    return out;
}

// What a call's work gives: its result, and the text recorded for it when the
// result's own text does not say enough.
template <class Result>
struct PrintingStandin::Done {
    Done(Result v) : value(v) {}  // NOLINT: a bare result converts
    Done(Result v, std::string t) : value(v), text(std::move(t)) {}
    Result value;
    std::optional<std::string> text;
};

namespace {

// A planned fault's result as the call's own type.
template <class Result>
Result plannedResult(std::int64_t value) {
    if constexpr (std::is_same_v<Result, bool>) {
        return value != 0;
    } else if constexpr (std::is_same_v<Result, DibSection>) {
        return {static_cast<GdiObject>(value), nullptr};
    } else {
        return static_cast<Result>(value);
    }
}

template <class Result>
constexpr bool kGivesHandle = std::is_same_v<Result, DcHandle> || std::is_same_v<Result, GdiObject> ||
                              std::is_same_v<Result, DibSection>;

}  // namespace

template <class Result, class Args, class Work>
Result PrintingStandin::perform(std::string_view name, const Args& args, const Work& work) {
    auto call = journal_.begin(name);
    const std::string shownArgs = args();
    std::string text;
    Result result{};
    if (const auto fault = call.fault()) {
        if (fault->lastError != 0) {
            setLastError(fault->lastError);
        }
        result = plannedResult<Result>(fault->result);
        text = kGivesHandle<Result> ? handleName(static_cast<std::uintptr_t>(fault->result))
                                    : std::to_string(fault->result);
    } else {
        Done<Result> done = work();
        result = done.value;
        text = done.text ? std::move(*done.text) : shown(result);
    }
    call.record(fmt::format("{}({}) = {}", name, shownArgs, text));
    return result;
}

template <class Ready, class Work>
int PrintingStandin::onJob(std::string_view name, DcHandle dc, const Ready& ready, const Work& work) {
    return perform<int>(
        name, [&] { return handleName(static_cast<std::uintptr_t>(dc)); },
        [&]() -> Done<int> {
            JobRecord* job = openJob(dc);
            if (job == nullptr || !ready(*job)) {
                return kSpError;
            }
            return work(*job);
        });
}

std::string PrintingStandin::shown(int value) const { return std::to_string(value); }
std::string PrintingStandin::shown(bool value) const { return value ? "1" : "0"; }
std::string PrintingStandin::shown(DcHandle value) const { return handleName(static_cast<std::uintptr_t>(value)); }
std::string PrintingStandin::shown(GdiObject value) const { return handleName(static_cast<std::uintptr_t>(value)); }
std::string PrintingStandin::shown(const DibSection& value) const { return shown(value.bitmap); }

void PrintingStandin::setLastError(std::uint32_t code) { lastErrorSlot = {serial_, code}; }

std::uintptr_t PrintingStandin::make(Kind kind, std::unique_ptr<Object> object) {
    const std::uintptr_t value = (++kindCounts_[kind] << kKindBits) | (static_cast<std::uintptr_t>(kind) + 1);
    object->kind = kind;
    objects_[value] = std::move(object);
    return value;
}

std::string PrintingStandin::handleName(std::uintptr_t value) const {
    if (value == 0) {
        return "null";
    }
    const std::uintptr_t kind = (value & ((1U << kKindBits) - 1)) - 1;
    const std::uintptr_t number = value >> kKindBits;
    if (kind < std::size(kindPrefixes) && number >= 1) {
        const auto made = kindCounts_.find(static_cast<Kind>(kind));
        if (made != kindCounts_.end() && number <= made->second) {
            return fmt::format("{}{}", kindPrefixes[kind], number);
        }
    }
    return fmt::format("#{}", value);
}

PrintingStandin::Object* PrintingStandin::find(std::uintptr_t value, std::initializer_list<Kind> kinds) {
    const auto found = objects_.find(value);
    if (found == objects_.end() || std::ranges::find(kinds, found->second->kind) == kinds.end()) {
        setLastError(kErrorInvalidHandle);
        return nullptr;
    }
    return found->second.get();
}

// Windows finds printers by name without regard to (ASCII) letter case.
const PrintingStandin::Printer* PrintingStandin::printerNamed(const char16_t* device) const {
    const std::u16string_view name = terminated(device);
    for (const Printer& p : config_.printers) {
        if (ascii::equalIgnoringCase(toUtf16(p.name), name)) {
            return &p;
        }
    }
    return nullptr;
}

std::uint32_t PrintingStandin::lastError() { return lastErrorSlot.owner == serial_ ? lastErrorSlot.code : 0; }

bool PrintingStandin::enumPrinters(std::uint32_t flags, std::span<std::byte> buffer, std::uint32_t& bytesNeeded,
                                   std::uint32_t& returned) {
    returned = 0;
    return perform<bool>(
        "EnumPrinters", [&] { return fmt::format("{}, {}", flags, buffer.size()); },
        [&]() -> Done<bool> {
            // The records first, then the names they point to, as Windows lays them out.
            std::vector<std::u16string> names;
            std::size_t needed = config_.printers.size() * sizeof(PrinterInfo2);
            for (const Printer& p : config_.printers) {
                names.push_back(toUtf16(p.name));
                needed += (names.back().size() + 1) * sizeof(char16_t);
            }
            bytesNeeded = static_cast<std::uint32_t>(needed);
            if (buffer.size() < needed) {
                setLastError(kErrorInsufficientBuffer);
                return {false, fmt::format("0 [needed {}]", needed)};
            }
            std::size_t text = config_.printers.size() * sizeof(PrinterInfo2);
            for (std::size_t i = 0; i < config_.printers.size(); ++i) {
                const PrinterInfo2 info{
                    .printerName = reinterpret_cast<const char16_t*>(buffer.data() + text),
                    .attributes = config_.printers[i].attributes,
                    .status = config_.printers[i].status,
                };
                std::memcpy(buffer.data() + i * sizeof(PrinterInfo2), &info, sizeof info);
                std::memcpy(buffer.data() + text, names[i].c_str(), (names[i].size() + 1) * sizeof(char16_t));
                text += (names[i].size() + 1) * sizeof(char16_t);
            }
            returned = static_cast<std::uint32_t>(config_.printers.size());
            return {true, fmt::format("1 [needed {}, returned {}]", needed, returned)};
        });
}

PrinterInfo2 PrintingStandin::printerInfo(std::span<const std::byte> buffer, std::uint32_t index) {
    PrinterInfo2 info;
    std::memcpy(&info, buffer.data() + std::size_t{index} * sizeof(PrinterInfo2), sizeof info);
    return info;
}

bool PrintingStandin::getDefaultPrinter(char16_t* buffer, std::uint32_t& size) {
    return perform<bool>(
        "GetDefaultPrinter", [&] { return std::to_string(size); },
        [&]() -> Done<bool> {
            if (config_.defaultPrinter.empty()) {
                size = 0;
                setLastError(kErrorFileNotFound);
                return {false, "0 [size 0]"};
            }
            const std::u16string name = toUtf16(config_.defaultPrinter);
            const auto needed = static_cast<std::uint32_t>(name.size() + 1);
            if (buffer == nullptr || size < needed) {
                size = needed;
                setLastError(kErrorInsufficientBuffer);
                return {false, fmt::format("0 [size {}]", needed)};
            }
            std::memcpy(buffer, name.c_str(), needed * sizeof(char16_t));
            size = needed;
            return {true, fmt::format("1 [size {}]", needed)};
        });
}

DcHandle PrintingStandin::createContext(const char* call, Kind kind, const char16_t* device) {
    return perform<DcHandle>(
        call, [&] { return toUtf8(terminated(device)); },
        [&]() -> Done<DcHandle> {
            const Printer* printer = printerNamed(device);
            if (printer == nullptr) {
                setLastError(kErrorInvalidPrinterName);
                return DcHandle::null;
            }
            auto object = std::make_unique<Object>();
            object->printer = printer;
            return static_cast<DcHandle>(make(kind, std::move(object)));
        });
}

DcHandle PrintingStandin::createIC(const char16_t* device) { return createContext("CreateIC", Kind::info, device); }

DcHandle PrintingStandin::createDC(const char16_t* device) {
    return createContext("CreateDC", Kind::printing, device);
}

DcHandle PrintingStandin::createCompatibleDC(DcHandle dc) {
    return perform<DcHandle>(
        "CreateCompatibleDC", [&] { return shown(dc); },
        [&]() -> Done<DcHandle> {
            const std::uintptr_t memory = make(Kind::memory, std::make_unique<Object>());
            const std::uintptr_t stock = make(Kind::stock, std::make_unique<Object>());
            objects_[memory]->stock = stock;
            objects_[memory]->selected = stock;
            objects_[stock]->selectedInto = memory;
            return static_cast<DcHandle>(memory);
        });
}

bool PrintingStandin::deleteDC(DcHandle dc) {
    return perform<bool>(
        "DeleteDC", [&] { return shown(dc); },
        [&]() -> Done<bool> {
            const auto value = static_cast<std::uintptr_t>(dc);
            Object* object = find(value, {Kind::info, Kind::printing, Kind::memory});
            if (object == nullptr) {
                return false;
            }
            if (object->job != nullptr) {
                endJob(*object->job, JobState::aborted);
            }
            if (object->kind == Kind::memory) {
                if (object->selected != object->stock) {
                    objects_[object->selected]->selectedInto = 0;
                }
                objects_.erase(object->stock);
            }
            objects_.erase(value);
            return true;
        });
}

int PrintingStandin::getDeviceCaps(DcHandle dc, int index) {
    return perform<int>(
        "GetDeviceCaps", [&] { return fmt::format("{}, {}", shown(dc), index); },
        [&]() -> Done<int> {
            const Object* object =
                find(static_cast<std::uintptr_t>(dc), {Kind::info, Kind::printing, Kind::memory});
            if (object == nullptr || object->printer == nullptr) {
                return 0;
            }
            const Printer& p = *object->printer;
            switch (index) {
                case caps::kHorzRes: return p.printableWidth;
                case caps::kVertRes: return p.printableHeight;
                case caps::kLogPixelsX: return p.dpiX;
                case caps::kLogPixelsY: return p.dpiY;
                case caps::kPhysicalWidth: return p.physicalWidth;
                case caps::kPhysicalHeight: return p.physicalHeight;
                case caps::kPhysicalOffsetX: return p.physicalOffsetX;
                case caps::kPhysicalOffsetY: return p.physicalOffsetY;
                default: return 0;
            }
        });
}

void PrintingStandin::writeJobFile(const JobRecord& record) {
    json::Writer writer;
    writer.beginObject()
        .key("document").string(record.job.document)
        .key("datatype").string(record.job.datatype)
        .key("printer").string(record.job.printer)
        .key("pages").integer(record.job.pages)
        .key("state").string(stateName(record.job.state))
        .endObject();
    const std::string text = writer.result().value_or("{}") + "\n";
    if (!writeWhole(record.job.folder / "job.json",
                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        setLastError(kErrorWriteFault);
    }
}

int PrintingStandin::startDoc(DcHandle dc, const DocInfo& info) {
    return perform<int>(
        "StartDoc", [&] { return fmt::format("{}, {}", shown(dc), toUtf8(terminated(info.datatype))); },
        [&]() -> Done<int> {
            Object* object = find(static_cast<std::uintptr_t>(dc), {Kind::printing});
            if (object == nullptr || object->job != nullptr) {
                return kSpError;
            }
            auto job = std::make_unique<JobRecord>();
            job->printer = object->printer;
            job->job.document = toUtf8(terminated(info.docName));
            job->job.datatype = toUtf8(terminated(info.datatype));
            job->job.printer = object->printer->name;
            const int id = jobsStarted_ + 1;
            if (!config_.outputDir.empty()) {
                std::error_code error;
                std::filesystem::create_directories(config_.outputDir, error);
                // Numbered folders; a number taken by an earlier run is skipped.
                for (int n = id; !error; ++n) {
                    const auto folder = config_.outputDir / fmt::format("job-{:04}", n);
                    if (std::filesystem::create_directory(folder, error)) {
                        job->job.folder = folder;
                        break;
                    }
                }
                if (job->job.folder.empty()) {
                    setLastError(kErrorWriteFault);
                    return kSpError;
                }
                writeJobFile(*job);
            }
            object->job = job.get();
            jobs_.push_back(std::move(job));
            ++jobsStarted_;
            return id;
        });
}

PrintingStandin::JobRecord* PrintingStandin::openJob(DcHandle dc) {
    Object* object = find(static_cast<std::uintptr_t>(dc), {Kind::printing});
    return object == nullptr ? nullptr : object->job;
}

int PrintingStandin::startPage(DcHandle dc) {
    return onJob(
        "StartPage", dc, [](const JobRecord& job) { return !job.pageOpen; },
        [&](JobRecord& job) {
            job.pageOpen = true;
            if ((config_.writePngs && !job.job.folder.empty()) || config_.keepSheets) {
                const Printer& p = *job.printer;
                job.sheet = Sheet{p.physicalWidth, p.physicalHeight,
                                  std::vector<std::uint8_t>(static_cast<std::size_t>(p.physicalWidth) *
                                                                static_cast<std::size_t>(p.physicalHeight) * 3,
                                                            0xFF)};
            }
            return 1;
        });
}

int PrintingStandin::endPage(DcHandle dc) {
    return onJob(
        "EndPage", dc, [](const JobRecord& job) { return job.pageOpen; },
        [&](JobRecord& job) {
            job.pageOpen = false;
            ++job.job.pages;
            int result = 1;
            if (job.sheet) {
                if (config_.writePngs && !job.job.folder.empty()) {
                    const auto path = job.job.folder / fmt::format("page-{}.png", job.job.pages);
                    if (!writePng(path, job.sheet->width, job.sheet->height, job.sheet->rgb)) {
                        setLastError(kErrorWriteFault);
                        result = kSpError;
                    }
                }
                if (config_.keepSheets) {
                    job.job.sheets.push_back(std::move(*job.sheet));
                }
                job.sheet.reset();
            }
            return result;
        });
}

void PrintingStandin::endJob(JobRecord& job, JobState state) {
    job.job.state = state;
    job.pageOpen = false;
    job.sheet.reset();
    if (!job.job.folder.empty()) {
        writeJobFile(job);
    }
    for (auto& entry : objects_) {
        if (entry.second->job == &job) {
            entry.second->job = nullptr;
        }
    }
    // Jobs still printing stay: their contexts point at them. This may be the one ending now.
    const auto isEnded = [](const auto& j) { return j->job.state != JobState::printing; };
    if (static_cast<std::size_t>(std::ranges::count_if(jobs_, isEnded)) > kLogCapacity) {
        jobs_.erase(std::ranges::find_if(jobs_, isEnded));
    }
}

int PrintingStandin::endDoc(DcHandle dc) {
    return onJob(
        "EndDoc", dc, [](const JobRecord& job) { return !job.pageOpen; },
        [&](JobRecord& job) {
            endJob(job, JobState::ended);
            return 1;
        });
}

int PrintingStandin::abortDoc(DcHandle dc) {
    return onJob(
        "AbortDoc", dc, [](const JobRecord&) { return true; },
        [&](JobRecord& job) {
            endJob(job, JobState::aborted);
            return 1;
        });
}

DibSection PrintingStandin::createDIBSection(DcHandle dc, const BitmapInfoHeader& header, std::uint32_t usage) {
    return perform<DibSection>(
        "CreateDIBSection",
        [&] {
            return fmt::format("{}, {}x{}x{}, {}", shown(dc), header.biWidth, header.biHeight, header.biBitCount,
                               usage);
        },
        [&]() -> Done<DibSection> {
            // Only what a printed page needs: an uncompressed 24-bit bitmap.
            if (header.biSize != sizeof(BitmapInfoHeader) || header.biPlanes != 1 || header.biBitCount != 24 ||
                header.biCompression != kBiRgb || header.biWidth <= 0 || header.biHeight == 0 ||
                header.biHeight == std::numeric_limits<std::int32_t>::min() || usage != kDibRgbColors) {
                setLastError(kErrorInvalidParameter);
                return DibSection{};
            }
            const std::size_t stride = (static_cast<std::size_t>(header.biWidth) * 3 + 3) / 4 * 4;
            auto object = std::make_unique<Object>();
            object->header = header;
            object->bits = LargeBuffer(stride * static_cast<std::size_t>(std::abs(header.biHeight)));
            if (!object->bits) {
                setLastError(kErrorNotEnoughMemory);
                return DibSection{};
            }
            void* bits = object->bits.data();
            return DibSection{static_cast<GdiObject>(make(Kind::bitmap, std::move(object))), bits};
        });
}

GdiObject PrintingStandin::selectObject(DcHandle dc, GdiObject object) {
    return perform<GdiObject>(
        "SelectObject", [&] { return fmt::format("{}, {}", shown(dc), shown(object)); },
        [&]() -> Done<GdiObject> {
            const auto dcValue = static_cast<std::uintptr_t>(dc);
            const auto objectValue = static_cast<std::uintptr_t>(object);
            Object* context = find(dcValue, {Kind::memory});
            Object* bitmap = context == nullptr ? nullptr : find(objectValue, {Kind::bitmap, Kind::stock});
            // A bitmap can be selected into one memory context at a time.
            if (bitmap == nullptr || (bitmap->selectedInto != 0 && bitmap->selectedInto != dcValue)) {
                return GdiObject::null;
            }
            const std::uintptr_t previous = context->selected;
            objects_[previous]->selectedInto = 0;
            context->selected = objectValue;
            bitmap->selectedInto = dcValue;
            return static_cast<GdiObject>(previous);
        });
}

bool PrintingStandin::bitBlt(DcHandle dest, int x, int y, int width, int height, DcHandle source, int sourceX,
                             int sourceY, std::uint32_t rop) {
    return perform<bool>(
        "BitBlt",
        [&] {
            return fmt::format("{}, {}, {}, {}, {}, {}, {}, {}, {:#x}", shown(dest), x, y, width, height,
                               shown(source), sourceX, sourceY, rop);
        },
        [&]() -> Done<bool> {
            JobRecord* job = openJob(dest);
            Object* memory = find(static_cast<std::uintptr_t>(source), {Kind::memory});
            // The stand-in copies; other raster operations are not simulated.
            if (job == nullptr || !job->pageOpen || memory == nullptr || rop != kSrcCopy) {
                setLastError(kErrorInvalidParameter);
                return false;
            }
            const Object& bitmap = *objects_[memory->selected];
            if (job->sheet && bitmap.kind == Kind::bitmap) {
                copyToSheet(*job, bitmap, x, y, width, height, sourceX, sourceY);
            }
            return true;
        });
}

void PrintingStandin::copyToSheet(JobRecord& job, const Object& bitmap, int x, int y, int width, int height,
                                  int sourceX, int sourceY) {
    const Printer& p = *job.printer;
    const BitmapInfoHeader& h = bitmap.header;
    const int bitmapHeight = std::abs(h.biHeight);
    const std::size_t stride = (static_cast<std::size_t>(h.biWidth) * 3 + 3) / 4 * 4;
    // Device units start at the printable area's corner; nothing lands outside it.
    // In 64 bits: a position saturated at either end of the 32-bit range must clip, not wrap.
    using Wide = std::int64_t;
    const Wide left = std::max<Wide>({0, x, Wide{x} - sourceX});
    const Wide right = std::min<Wide>({Wide{x} + width, p.printableWidth, p.physicalWidth - p.physicalOffsetX,
                                       Wide{x} - sourceX + h.biWidth});
    const Wide top = std::max<Wide>({0, y, Wide{y} - sourceY});
    const Wide bottom = std::min<Wide>({Wide{y} + height, p.printableHeight, p.physicalHeight - p.physicalOffsetY,
                                        Wide{y} - sourceY + bitmapHeight});
    for (Wide row = top; left < right && row < bottom; ++row) {
        const Wide sourceRow = row - y + sourceY;
        const Wide storedRow = h.biHeight > 0 ? bitmapHeight - 1 - sourceRow : sourceRow;
        const std::uint8_t* from = bitmap.bits.data() + static_cast<std::size_t>(storedRow) * stride +
                                   static_cast<std::size_t>(left - x + sourceX) * 3;
        std::uint8_t* to = job.sheet->rgb.data() +
                           (static_cast<std::size_t>(row + p.physicalOffsetY) * static_cast<std::size_t>(p.physicalWidth) +
                            static_cast<std::size_t>(left + p.physicalOffsetX)) * 3;
        for (Wide column = left; column < right; ++column, from += 3, to += 3) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
        }
    }
}

bool PrintingStandin::deleteObject(GdiObject object) {
    return perform<bool>(
        "DeleteObject", [&] { return shown(object); },
        [&]() -> Done<bool> {
            const auto value = static_cast<std::uintptr_t>(object);
            Object* found = find(value, {Kind::bitmap, Kind::stock});
            if (found == nullptr) {
                return false;
            }
            // Deleting a stock object does nothing, and says so by succeeding.
            if (found->kind == Kind::stock) {
                return true;
            }
            // Windows refuses to delete a bitmap still selected into a context.
            if (found->selectedInto != 0) {
                return false;
            }
            objects_.erase(value);
            return true;
        });
}

}  // namespace platform::standin
