// What the service leaves on the terminal and reads from it: the settings
// file in the program directory, the machine's identifier and hardware
// addresses, the autostart shortcut in the Startup folder, and (under Wine)
// the pages that reach the system's printer through the spooler.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/service_fixture.h"
#include "e2e/target.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Call;
using e2e::kPrefix;
using e2e::Reply;
using e2e::ServiceTest;
using e2e::TargetKind;

const e2e::TargetTable kTargets = {
    {"Terminal.PrintLandsWhereTheSettingsPlaceIt", TargetKind::windowsExe,
     "the simulated printer records sheets without a spooler; placement on it is covered by the printer's own tests"},
};

using Terminal = ServiceTest;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

json::Value parsed(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value{};
}

const json::Value* member(const json::Value& object, std::string_view key) {
    for (const auto& [name, value] : object.members) {
        if (name == key) return &value;
    }
    ADD_FAILURE() << "no member " << key;
    return nullptr;
}

double number(const json::Value& object, std::string_view key) {
    const auto* value = member(object, key);
    return value == nullptr ? 0 : std::stod(value->raw);
}

// ---- settings --------------------------------------------------------------

TEST_F(Terminal, SettingsPersistInTheProgramDirectory) {
    const std::string defaults = R"({"printer":"","align":"LEFT","offset":0,"raso":{"enabled":false,"port":"","baud":0}})";
    const std::string changed =
        R"({"printer":"","align":"CENTER","offset":-2.5,"raso":{"enabled":false,"port":"COM7","baud":9600}})";
    const fs::path file = programDir() / "settings.json";
    const auto settingsCall = [&](const char* method, std::optional<std::string> body = std::nullopt) {
        return e2e::curl(Call{.method = method, .url = plainUrl(kPrefix + "/settings"), .body = std::move(body)});
    };

    auto service = start();
    const Reply posted = settingsCall("POST", R"({"align":"CENTER","offset":-2.5,"raso":{"port":"COM7","baud":9600}})");
    ASSERT_EQ(posted.status, 200u) << posted.body << service->log();
    EXPECT_EQ(trimmed(e2e::readFile(file)), changed);
    stop(*service);

    // A new start reads them back.
    service = start({.keepProgramDir = true});
    EXPECT_EQ(settingsCall("GET").body, changed);
    const Reply deleted = settingsCall("DELETE");
    EXPECT_EQ(deleted.status, 200u) << deleted.body;
    EXPECT_EQ(trimmed(e2e::readFile(file)), defaults);
    EXPECT_EQ(settingsCall("GET").body, defaults);
    stop(*service);
}

// ---- machine data ------------------------------------------------------------

// The simulated terminal's identifier, as the tests' terminal file names it.
const std::string kTerminalGuid = "0b7e9d52-1c3a-4f68-b2d4-95e0a7c61f3b";

// What the system holds as the machine's identifier.
std::string machineGuid() {
    if (!e2e::target().windows()) return kTerminalGuid;
    const auto done = e2e::runWine({"reg", "query", R"(HKLM\SOFTWARE\Microsoft\Cryptography)", "/v", "MachineGuid"});
    EXPECT_EQ(done.status, 0) << done.err;
    // "    MachineGuid    REG_SZ    <value>"
    std::istringstream lines(done.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(trimmed(line));
        std::string name;
        std::string type;
        std::string value;
        if (words >> name >> type >> value && name == "MachineGuid") return value;
    }
    ADD_FAILURE() << "no MachineGuid in: " << done.out;
    return {};
}

// The hardware addresses of this machine's network interfaces; Wine shows the
// same interfaces to Windows programs. The loopback interface has none.
std::multiset<std::string> interfaceAddresses() {
    std::multiset<std::string> out;
    for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
        const std::string flags = trimmed(e2e::readFile(entry.path() / "flags"));
        if (!flags.empty() && (std::stoul(flags, nullptr, 16) & 0x8) != 0) continue;  // IFF_LOOPBACK
        const std::string address = trimmed(e2e::readFile(entry.path() / "address"));
        if (!address.empty()) out.insert(address);
    }
    return out;
}

TEST_F(Terminal, ApplicationStateCarriesTheMachineData) {
    if (!fs::is_directory("/sys/class/net")) {
        GTEST_SKIP() << "no /sys/class/net here (sysfs not mounted): nothing to hold the adapters against";
    }
    // Under Wine the prefix's registry holds the identifier, whatever the terminal file says.
    e2e::Launch launch;
    if (!e2e::target().windows()) launch.terminal = R"({"machineGuid": ")" + kTerminalGuid + R"(", )" + launch.terminal.substr(1);
    const auto service = start(launch);
    const Reply reply = e2e::curl(Call{.url = plainUrl(kPrefix + "/")});
    ASSERT_EQ(reply.status, 200u) << reply.body << service->log();
    const json::Value state = parsed(reply.body);
    const json::Value* machine = member(state, "machine");
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(member(*machine, "uuid")->text, machineGuid());
    EXPECT_EQ(member(*machine, "os")->text, "windows");
    std::multiset<std::string> macs;
    for (const auto& item : member(*machine, "mac")->items) macs.insert(item.text);
    EXPECT_EQ(macs, interfaceAddresses()) << reply.body;
    EXPECT_FALSE(service->logLine({"level=error"})) << service->log();
    stop(*service);
}

// ---- autostart -------------------------------------------------------------

struct Shortcut {
    std::string target;
    std::string arguments;
    std::string workingDirectory;
    std::string description;
};

// A shell link as the shell writes it: header, target's item list, link
// information (the target's local path), then counted strings.
std::optional<Shortcut> readShellLink(const std::string& bytes) {
    std::size_t at = 0;
    const auto u16 = [&](std::size_t where) -> std::uint32_t {
        return where + 2 <= bytes.size() ? static_cast<std::uint8_t>(bytes[where]) |
                                               static_cast<std::uint8_t>(bytes[where + 1]) << 8
                                         : 0;
    };
    const auto u32 = [&](std::size_t where) { return u16(where) | u16(where + 2) << 16; };
    if (bytes.size() < 76 || u32(0) != 76) return std::nullopt;
    const std::uint32_t flags = u32(20);
    at = 76;
    if ((flags & 0x1) != 0) at += 2 + u16(at);  // HasLinkTargetIDList
    Shortcut out;
    if ((flags & 0x2) != 0) {  // HasLinkInfo
        const std::size_t info = at;
        const std::uint32_t size = u32(info);
        if ((u32(info + 8) & 0x1) != 0) {  // VolumeIDAndLocalBasePath
            const std::size_t path = info + u32(info + 16);
            const std::size_t end = bytes.find('\0', path);
            if (end != std::string::npos && end <= info + size) out.target = bytes.substr(path, end - path);
        }
        at += size;
    }
    const bool unicode = (flags & 0x80) != 0;
    const auto text = [&]() {
        const std::uint32_t count = u16(at);
        at += 2;
        std::string s;
        for (std::uint32_t i = 0; i < count && at < bytes.size(); ++i) {
            const std::uint32_t c = unicode ? u16(at) : static_cast<std::uint8_t>(bytes[at]);
            at += unicode ? 2 : 1;
            s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        // Wine counts the terminating NUL, Windows does not.
        if (!s.empty() && s.back() == '\0') s.pop_back();
        return s;
    };
    if ((flags & 0x04) != 0) out.description = text();
    if ((flags & 0x08) != 0) (void)text();  // relative path
    if ((flags & 0x10) != 0) out.workingDirectory = text();
    if ((flags & 0x20) != 0) out.arguments = text();
    if (at > bytes.size()) return std::nullopt;
    return out;
}

// The simulated shell's record of a shortcut: its properties as JSON.
std::optional<Shortcut> readRecord(const std::string& text) {
    const auto value = json::parse(text);
    if (!value || value->kind != json::Kind::object) return std::nullopt;
    Shortcut out;
    for (const auto& [name, property] : value->members) {
        if (name == "TargetPath") out.target = property.text;
        if (name == "Arguments") out.arguments = property.text;
        if (name == "WorkingDirectory") out.workingDirectory = property.text;
        if (name == "Description") out.description = property.text;
    }
    return out;
}

TEST_F(Terminal, AutostartShortcut) {
    const auto& target = e2e::target();
    fs::path startup = programDir() / "output" / "Startup";
    std::string executable = installedBinary().string();
    if (target.windows()) {
        const auto folders = e2e::runWine(
            {"reg", "query", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders)", "/v", "Startup"});
        const auto at = folders.out.find("REG_SZ");
        ASSERT_NE(at, std::string::npos) << folders.out << folders.err;
        startup = e2e::unixPath(trimmed(folders.out.substr(folders.out.find_first_not_of(' ', at + 6))));
        executable = e2e::windowsPath(executable);
    }
    const fs::path shortcut = startup / "Vantorel.lnk";
    std::error_code ignored;
    fs::remove(shortcut, ignored);

    // On by default: the shortcut starts this executable with these arguments.
    auto service = start({.more = {"-autostart"}});
    ASSERT_TRUE(fs::exists(shortcut)) << shortcut << service->log();
    const std::string bytes = e2e::readFile(shortcut);
    const auto read = target.windows() ? readShellLink(bytes) : readRecord(bytes);
    ASSERT_TRUE(read.has_value()) << "unreadable shortcut of " << bytes.size() << " bytes";
    EXPECT_EQ(read->target, executable);
    EXPECT_EQ(read->workingDirectory, executable.substr(0, executable.find_last_of(target.windows() ? '\\' : '/')));
    EXPECT_EQ(read->description, "Vantorel");
    EXPECT_TRUE(read->arguments.starts_with("-autostart=false -autoupdate=false ")) << read->arguments;
    EXPECT_TRUE(read->arguments.ends_with(fmt::format("-port {} -tls-port {} -autostart", port, tlsPort)))
        << read->arguments;
    EXPECT_FALSE(service->logLine({"level=warning"})) << service->log();
    stop(*service);

    // Off: the shortcut goes, and a start without one has nothing to remove.
    for (const char* when : {"present", "absent"}) {
        SCOPED_TRACE(when);
        service = start({.more = {"-autostart=false"}});
        EXPECT_FALSE(fs::exists(shortcut)) << service->log();
        EXPECT_FALSE(service->logLine({"level=warning"})) << service->log();
        stop(*service);
    }
}

// ---- printing through the spooler --------------------------------------------

// A PDF document whose pages are `width` by `height` points, each with one
// black rectangle (x, y from the top left, in points).
struct Box {
    double x, y, w, h;
};

std::string pdfWithBoxes(double width, double height, const std::vector<Box>& boxes) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (const Box& box : boxes) {
        const std::size_t page = objects.size() + 1;
        kids += fmt::format("{} 0 R ", page);
        const std::string content = fmt::format("0 0 0 rg {} {} {} {} re f\n", box.x, height - box.y - box.h, box.w, box.h);
        objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R >>", width,
                                      height, page + 1));
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
    }
    objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, boxes.size());
    return e2e::pdfDocument(objects);
}

// A binary grey map (P5, 8 bits) as pdftoppm writes it.
struct GreyMap {
    int width = 0;
    int height = 0;
    std::string pixels;

    // The leftmost and topmost dark pixel, or -1.
    [[nodiscard]] std::pair<int, int> firstDark() const {
        int left = -1;
        int top = -1;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (static_cast<unsigned char>(pixels[static_cast<std::size_t>(y * width + x)]) >= 128) continue;
                if (left < 0 || x < left) left = x;
                if (top < 0) top = y;
            }
        }
        return {left, top};
    }
};

std::optional<GreyMap> readGreyMap(const fs::path& file) {
    const std::string bytes = e2e::readFile(file);
    std::istringstream in(bytes);
    std::string magic;
    GreyMap map;
    int depth = 0;
    if (!(in >> magic >> map.width >> map.height >> depth) || magic != "P5" || depth != 255) return std::nullopt;
    const auto start = static_cast<std::size_t>(in.tellg()) + 1;
    map.pixels = bytes.substr(start);
    if (map.pixels.size() != static_cast<std::size_t>(map.width * map.height)) return std::nullopt;
    return map;
}

std::set<fs::path> pdfsIn(const fs::path& dir) {
    std::set<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".pdf") out.insert(entry.path());
    }
    return out;
}

// The document cups-pdf finished after the job was handed over, once it can be read whole.
std::optional<fs::path> awaitNewPdf(const fs::path& dir, const std::set<fs::path>& before) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& pdf : pdfsIn(dir)) {
            if (!before.contains(pdf) && e2e::runCommand({"pdfinfo", pdf.string()}).status == 0) return pdf;
        }
        // CUPS converts the job after the spooler handed it over: poll for the file.
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

TEST_F(Terminal, PrintLandsWhereTheSettingsPlaceIt) {
    const char* out = std::getenv("DOCKHAND_PDF_OUT");
    ASSERT_NE(out, nullptr) << "DOCKHAND_PDF_OUT names cups-pdf's output folder";
    const fs::path outDir = e2e::unixPath(out);
    const auto service = start();

    // The default printer, as the service sees it.
    const Reply status = e2e::curl(Call{.url = plainUrl(kPrefix + "/status")});
    ASSERT_EQ(status.status, 200u) << status.body << service->log();
    const json::Value printer = parsed(status.body);
    EXPECT_TRUE(member(printer, "available")->boolean) << status.body;
    const double dpi = number(*member(printer, "dpi"), "x");
    const json::Value* printable = member(printer, "printableArea");
    ASSERT_GT(dpi, 0) << status.body;
    const double marginMm = number(*printable, "x");
    const auto printableUnits = static_cast<int>(number(*printable, "width") * dpi / 25.4 + 0.5);

    // Two pages, the box lower on the second, so that each page shows its own.
    const double pageWidth = 200;
    const std::vector<Box> boxes = {{30, 40, 60, 80}, {30, 150, 60, 80}};
    const std::string document = pdfWithBoxes(pageWidth, 300, boxes);
    const int imageWidth = static_cast<int>(pageWidth * dpi / 72 + 0.5);

    struct Case {
        const char* align;
        double offsetMm;
    };
    const Case cases[] = {{"LEFT", 10}, {"CENTER", -5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} mm", c.align, c.offsetMm));
        const Reply set = e2e::curl(Call{.method = "POST",
                                         .url = plainUrl(kPrefix + "/settings"),
                                         .body = fmt::format(R"({{"align":"{}","offset":{}}})", c.align, c.offsetMm)});
        ASSERT_EQ(set.status, 200u) << set.body;
        const auto before = pdfsIn(outDir);
        const Reply printed = e2e::curl(Call{.method = "POST", .url = plainUrl(kPrefix + "/print"), .body = document});
        ASSERT_EQ(printed.status, 204u) << printed.body << service->log();
        const auto pdf = awaitNewPdf(outDir, before);
        ASSERT_TRUE(pdf.has_value()) << "no new document in " << outDir;

        // Where the image's left edge goes, in device units from the printable area's edge.
        const int offsetUnits = static_cast<int>(c.offsetMm * dpi / 25.4);
        const int left = std::string(c.align) == "CENTER" ? printableUnits / 2 - imageWidth / 2 + offsetUnits : offsetUnits;
        const double expectedMm = marginMm + left * 25.4 / dpi + boxes[0].x * 25.4 / 72;

        const e2e::TempDir pages;
        constexpr int renderDpi = 100;
        const auto rendered = e2e::runCommand({"pdftoppm", "-r", std::to_string(renderDpi), "-gray", pdf->string(),
                                               (pages.path() / "page").string()});
        ASSERT_EQ(rendered.status, 0) << rendered.err;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(pages.path())) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        ASSERT_EQ(files.size(), boxes.size()) << *pdf;
        for (std::size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(fmt::format("page {}", i + 1));
            const auto map = readGreyMap(files[i]);
            ASSERT_TRUE(map.has_value()) << files[i];
            const auto [x, y] = map->firstDark();
            ASSERT_GE(x, 0) << "an empty page";
            EXPECT_NEAR(x * 25.4 / renderDpi, expectedMm, 2.0);
            // The image starts at the printable area's top edge.
            EXPECT_NEAR(y * 25.4 / renderDpi, number(*printable, "y") + boxes[i].y * 25.4 / 72, 2.0);
        }
    }
    EXPECT_EQ(e2e::curl(Call{.method = "DELETE", .url = plainUrl(kPrefix + "/settings")}).status, 200u);
    stop(*service);
}

}  // namespace
