#include "desktop/releases.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/text.h"

namespace {

using desktop::Release;
using namespace std::chrono_literals;
using namespace std::string_literals;

// --- a release server of the test's own -------------------------------------------

struct Canned {
    std::string statusLine = "200 OK";  // after "HTTP/1.1 "
    std::vector<std::string> headers;   // "Name: value"
    std::string body;
    bool hang = false;  // read the request, then answer nothing until the client leaves
};

// Serves canned answers by request target on 127.0.0.1, one connection at a
// time, each closed after its answer; records the head of every request.
class ReleaseServer {
public:
    ReleaseServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("release server: cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~ReleaseServer() {
        // Wakes the blocked accept, which then fails and ends the loop.
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    void on(const std::string& target, Canned answer) {
        std::lock_guard lock(mu_);
        routes_[target] = std::move(answer);
    }
    // A chain of `hops` redirects from base + "/0" to base + "/<hops>", which answers body.
    void redirectChain(const std::string& base, int hops, const std::string& body) {
        for (int i = 0; i < hops; ++i) {
            on(fmt::format("{}/{}", base, i), {"302 Found", {fmt::format("Location: {}/{}", base, i + 1)}, "", false});
        }
        on(fmt::format("{}/{}", base, hops), {"200 OK", {}, body, false});
    }
    [[nodiscard]] std::string url(std::string_view target) const {
        return fmt::format("http://127.0.0.1:{}{}", port_, target);
    }
    [[nodiscard]] std::vector<std::string> heads() const {
        std::lock_guard lock(mu_);
        return heads_;
    }

private:
    void acceptLoop() {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            serve(client);
            ::close(client);
        }
    }

    void serve(int client) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp1 = head.find(' ');
        const std::string target = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
        Canned answer{"404 Not Found", {}, "no such file", false};
        {
            std::lock_guard lock(mu_);
            heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
            if (auto it = routes_.find(target); it != routes_.end()) answer = it->second;
        }
        if (answer.hang) {
            while (::recv(client, buf, sizeof buf, 0) > 0) {
            }
            return;
        }
        std::string out = "HTTP/1.1 " + answer.statusLine + "\r\n";
        for (const std::string& h : answer.headers) out += h + "\r\n";
        out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", answer.body.size()) + answer.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::map<std::string, Canned> routes_;
    std::vector<std::string> heads_;
    std::thread thread_;
};

// --- archives made here -----------------------------------------------------------

constexpr std::string_view ustarMagic{
    "ustar\0"
    "00",
    8};
constexpr std::string_view gnuMagic{"ustar  \0", 8};
constexpr std::string_view v7Magic{};  // old-style archives have none

struct TarEntry {
    TarEntry(std::string entryName, char entryType, std::string entryData, std::string entryPrefix = "",
             std::string_view entryMagic = ustarMagic)
        : name(std::move(entryName)),
          type(entryType),
          data(std::move(entryData)),
          prefix(std::move(entryPrefix)),
          magic(entryMagic) {}
    std::string name;
    char type;
    std::string data;
    std::string prefix;  // the ustar prefix field, put before the name with a slash
    std::string_view magic;
    std::string link;  // target of a hard or symbolic link
};

TarEntry linkEntry(std::string name, char type, std::string target) {
    TarEntry e(std::move(name), type, "");
    e.link = std::move(target);
    return e;
}

std::string octal(std::uint64_t value, std::size_t width) {
    std::string digits = fmt::format("{:o}", value);
    return std::string(width - 1 - digits.size(), '0') + digits;
}

std::string tarHeader(const TarEntry& e) {
    std::string h(512, '\0');
    const auto put = [&](std::size_t at, std::string_view s) {
        std::copy(s.begin(), s.end(), h.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, e.name.substr(0, 100));
    // Some writers put the file-type bits of a regular file into a link's mode.
    put(100, octal(e.link.empty() ? 0755 : 0100755, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(e.data.size(), 12));
    put(136, octal(1700000000, 12));
    put(148, "        ");
    h[156] = e.type;
    put(157, e.link);
    put(257, e.magic);
    put(345, e.prefix);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, octal(sum, 7));
    return h;
}

std::string padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

std::string tar(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const TarEntry& e : entries) out += tarHeader(e) + padded(e.data);
    return out + std::string(1024, '\0');
}

// A PAX extended header that gives the next entry its full name.
TarEntry paxPath(const std::string& path) {
    std::string record = " path=" + path + "\n";
    std::string length = std::to_string(record.size());
    length = std::to_string(record.size() + length.size());
    return {"PaxHeaders/entry", 'x', length + record, "", ustarMagic};
}

// A GNU long-name entry for the next entry.
TarEntry gnuLongName(const std::string& name) {
    return {"././@LongLink", 'L', name + std::string(1, '\0'), "", gnuMagic};
}

la_ssize_t appendOutput(archive*, void* out, const void* data, std::size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// One gzip member holding bytes.
std::string gzip(std::string_view bytes) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_raw(a);
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open(a, &out, nullptr, appendOutput, nullptr);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_pathname(entry, "data");
    archive_write_header(a, entry);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
    if (out.size() < 18) throw std::runtime_error("gzip failed");
    return out;
}

std::string tarGz(const std::vector<TarEntry>& entries) { return gzip(tar(entries)); }

const std::string exe = "MZ\x90\x00 the new executable"s;

// --- the release list -------------------------------------------------------------------

struct ListCase {
    std::string name;
    std::string statusLine;
    std::string body;
    std::optional<Release> want;
    std::string error;
};

TEST(GetReleases, ReadsTheListAndPicksTheReleaseForThisSystem) {
    const std::string missing = "missing release data for current architecture and operating system";
    const ListCase cases[] = {
        {"second entry wins when the first is another system", "200 OK",
         R"([{"os":"linux","arch":"amd64","url":"u1","version":"v1"},)"
         R"({"os":"windows","arch":"amd64","url":"u2","version":"v2"}])",
         Release{"windows", "amd64", "u2", "v2"}, ""},
        {"first of two matching entries wins", "200 OK",
         R"([{"os":"windows","arch":"amd64","url":"u1","version":"v1"},)"
         R"({"os":"windows","arch":"amd64","url":"u2","version":"v2"}])",
         Release{"windows", "amd64", "u1", "v1"}, ""},
        {"letter case of the system counts", "200 OK", R"([{"os":"Windows","arch":"amd64","url":"u"}])", std::nullopt,
         missing},
        {"other architecture", "200 OK", R"([{"os":"windows","arch":"386","url":"u"}])", std::nullopt, missing},
        {"keys match without regard to case", "200 OK", R"([{"OS":"windows","Arch":"amd64","URL":"u","VERSION":"v"}])",
         Release{"windows", "amd64", "u", "v"}, ""},
        {"other keys ignored, null and missing leave fields empty", "200 OK",
         R"( [{"os":"windows","arch":"amd64","url":null,"size":12,"notes":{"a":[1]}}] )",
         Release{"windows", "amd64", "", ""}, ""},
        {"empty array", "200 OK", "[]", std::nullopt, missing},
        {"document null", "200 OK", "null", std::nullopt, missing},
        {"null element", "200 OK", "[null]", std::nullopt, missing},
        {"404 with a list is read like any list", "404 Not Found", R"([{"os":"windows","arch":"amd64","url":"u"}])",
         Release{"windows", "amd64", "u", ""}, ""},
        {"number for url", "200 OK", R"([{"os":"windows","arch":"amd64","url":5}])", std::nullopt,
         R"(json: cannot read number into field "url" of type string)"},
        {"bad value in a later entry spoils the whole list", "200 OK",
         R"([{"os":"windows","arch":"amd64","url":"u"},{"version":true}])", std::nullopt,
         R"(json: cannot read bool into field "version" of type string)"},
        {"element that is no object", "200 OK", R"(["windows"])", std::nullopt,
         "json: cannot read string into an object"},
        {"object at the top", "200 OK", R"({"os":"windows","arch":"amd64"})", std::nullopt,
         "json: cannot read object into a list of releases"},
        {"two values", "200 OK", "[] []", std::nullopt, "invalid character '[' after top-level value"},
        {"empty body", "200 OK", "", std::nullopt, "unexpected end of JSON input"},
    };
    ReleaseServer server;
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("/releases.json", {c.statusLine, {"Content-Type: application/json"}, c.body, false});
        auto got = desktop::getReleases(server.url("/releases.json"));
        if (c.want) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

TEST(GetReleases, SendsAPlainGetOfferingGzipAndDecodesIt) {
    ReleaseServer server;
    server.on("/releases.json", {"200 OK",
                                 {"Content-Encoding: gzip"},
                                 gzip(R"([{"os":"windows","arch":"amd64","url":"u","version":"v"}])"),
                                 false});
    auto got = desktop::getReleases(server.url("/releases.json"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->url, "u");
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string head = support::lower(heads[0]);
    EXPECT_TRUE(head.starts_with("get /releases.json http/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\naccept-encoding: gzip"), std::string::npos) << head;
    EXPECT_EQ(head.find("user-agent"), std::string::npos) << head;
}

TEST(GetReleases, FailsWhenTheRequestFails) {
    // A port that was just free: nothing listens there.
    std::string url;
    {
        ReleaseServer gone;
        url = gone.url("/releases.json");
    }
    auto got = desktop::getReleases(url);
    ASSERT_FALSE(got);
    const std::string port = url.substr(std::string("http://127.0.0.1:").size(), url.find("/releases") - 17);
    const std::string& text = got.error().text();
    EXPECT_TRUE(text.starts_with(fmt::format("Get \"{}\": Failed to connect to 127.0.0.1 port {} after ", url, port)))
        << text;
    EXPECT_TRUE(text.ends_with("Couldn't connect to server")) << text;
}

TEST(GetReleases, HoldsTheLimitsOfTimeAndSize) {
    ReleaseServer server;
    server.on("/big.json", {"200 OK", {}, "[" + std::string(64, ' ') + "]", false});
    server.on("/slow.json", {"200 OK", {}, "", true});

    auto big = desktop::getReleases(server.url("/big.json"), {5s, 32});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(),
              fmt::format("reading answer from \"{}\": body larger than 32 bytes", server.url("/big.json")));

    auto slow = desktop::getReleases(server.url("/slow.json"), {100ms, 1024});
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().text().starts_with(
        fmt::format("Get \"{}\": Operation timed out after ", server.url("/slow.json"))))
        << slow.error().text();
}

// --- the download -------------------------------------------------------------------------

struct DownloadCase {
    std::string name;
    std::string target;  // what the release's URL asks for
    Canned answer;
    std::string want;
    std::string error;  // "{url}" stands for the release's URL
};

TEST(DownloadApp, TakesTheBareExecutableOrUnpacksTheArchive) {
    const std::string archive = tarGz({{"dockhand.exe", '0', exe}});
    const DownloadCase cases[] = {
        {"bare executable", "/dockhand.exe", {"200 OK", {}, exe, false}, exe, ""},
        {"archive ending in capitals", "/dockhand-1.2.TAR.GZ", {"200 OK", {}, archive, false}, exe, ""},
        {"query after the ending: taken bare", "/dockhand.tar.gz?x=1", {"200 OK", {}, archive, false}, archive, ""},
        {"other compressed suffix: taken bare", "/dockhand.tgz", {"200 OK", {}, archive, false}, archive, ""},
        {"content coding undone for a bare file",
         "/dockhand.exe",
         {"200 OK", {"Content-Encoding: gzip"}, gzip(exe), false},
         exe,
         ""},
        {"archive sent with the gzip content coding is unpacked once",
         "/dockhand.tar.gz",
         {"200 OK", {"Content-Encoding: gzip"}, archive, false},
         "",
         "creating gzip reader: gzip: invalid header"},
        {"404",
         "/dockhand.exe",
         {"404 Not Found", {}, "gone", false},
         "",
         "got non OK HTTP response 404 (404 Not Found)"},
        {"reason phrase as the server sent it",
         "/dockhand.exe",
         {"503 Busy Right Now", {}, "", false},
         "",
         "got non OK HTTP response 503 (503 Busy Right Now)"},
        {"redirect to a file", "/latest", {"302 Found", {"Location: /files/dockhand.exe"}, "moved", false}, exe, ""},
        {"redirect to a missing file",
         "/old",
         {"301 Moved Permanently", {"Location: /nowhere"}, "", false},
         "",
         "got non OK HTTP response 404 (404 Not Found)"},
    };
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseServer server;
        server.on(c.target, c.answer);
        server.on("/files/dockhand.exe", {"200 OK", {}, exe, false});
        auto got = desktop::downloadApp({"windows", "amd64", server.url(c.target), "v2"});
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

TEST(DownloadApp, FollowsTenRedirectsButNotEleven) {
    ReleaseServer server;
    server.redirectChain("/ten", 10, exe);
    server.redirectChain("/eleven", 11, exe);

    auto ten = desktop::downloadApp({"windows", "amd64", server.url("/ten/0"), ""});
    ASSERT_TRUE(ten) << ten.error().text();
    EXPECT_EQ(*ten, exe);

    auto eleven = desktop::downloadApp({"windows", "amd64", server.url("/eleven/0"), ""});
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().text(), fmt::format("Get \"{}\": stopped after 10 redirects", server.url("/eleven/0")));
}

TEST(DownloadApp, RefusesAnExecutableOverTheSizeLimit) {
    ReleaseServer server;
    server.on("/dockhand.exe", {"200 OK", {}, exe, false});
    auto got = desktop::downloadApp({"windows", "amd64", server.url("/dockhand.exe"), ""}, {5s, 8});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              fmt::format("reading answer from \"{}\": body larger than 8 bytes", server.url("/dockhand.exe")));
}

// --- the archive --------------------------------------------------------------------------

struct TarCase {
    std::string name;
    std::vector<TarEntry> entries;
    std::optional<std::string> want;  // none: "application not found in the tar archive"
};

TEST(ReadTarGz, ReturnsTheFirstRegularFileNamedDockhand) {
    const std::string longDir = "dockhand-" + std::string(120, 'd');
    const TarCase cases[] = {
        {"at the top", {{"readme.txt", '0', "read me"}, {"dockhand.exe", '0', exe}}, exe},
        {"in a sub-directory", {{"bin/", '5', ""}, {"bin/dockhand.exe", '0', exe}}, std::nullopt},
        {"in a directory named dockhand-1.2", {{"dockhand-1.2/", '5', ""}, {"dockhand-1.2/app.exe", '0', exe}}, exe},
        {"text file in directory dockhand ahead of the executable",
         {{"dockhand/", '5', ""}, {"dockhand/notes.txt", '0', "notes"}, {"dockhand/dockhand.exe", '0', exe}},
         "notes"},
        {"old-style directory and file",
         {{"dockhand/", '\0', "", "", v7Magic}, {"dockhand/app.exe", '\0', exe, "", v7Magic}},
         exe},
        {"links and devices passed over",
         {{"other", '0', "other"},
          linkEntry("dockhand.exe", '2', "other"),
          linkEntry("dockhand.lnk", '1', "other"),
          {"dockhand.fifo", '6', ""},
          {"dockhand-real", '0', exe}},
         exe},
        {"letter case counts", {{"Dockhand.exe", '0', exe}}, std::nullopt},
        {"ustar prefix is part of the name", {{"app.exe", '0', exe, "dockhand-dist"}}, exe},
        {"ustar prefix naming another directory", {{"dockhand.exe", '0', exe, "bin"}}, std::nullopt},
        {"long PAX name", {paxPath(longDir + "/app.exe"), {"short", '0', exe}}, exe},
        {"PAX name replaces the header's", {paxPath("bin/dockhand.exe"), {"dockhand.exe", '0', exe}}, std::nullopt},
        {"long GNU name", {gnuLongName(longDir + "/app.exe"), {"short", '0', exe, "", gnuMagic}}, exe},
        {"empty entry", {{"dockhand.exe", '0', ""}}, ""},
        {"empty archive", {}, std::nullopt},
    };
    for (const TarCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = desktop::readTarGz(tarGz(c.entries));
        if (!c.want) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), "application not found in the tar archive");
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(ReadTarGz, ReadsConcatenatedGzipMembersAsOneStream) {
    const std::string whole = tar({{"readme.txt", '0', std::string(3000, 'r')}, {"dockhand.exe", '0', exe}});
    for (std::size_t cut : {std::size_t{512}, std::size_t{1000}, std::size_t{3584}}) {
        SCOPED_TRACE(cut);
        auto got = desktop::readTarGz(gzip(whole.substr(0, cut)) + gzip(whole.substr(cut)));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, exe);
    }
}

// Bytes that do not compress, so that a cut in the gzip stream lies as far
// behind the chosen entry as in the tar.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

TEST(ReadTarGz, StopsAtTheEndOfTheChosenEntry) {
    std::string archive = tarGz({{"dockhand.exe", '0', exe}, {"later.bin", '0', noise(1 << 20)}});
    // A broken checksum in the gzip trailer is never looked at...
    std::string badTrailer = archive;
    badTrailer[badTrailer.size() - 8] = static_cast<char>(badTrailer[badTrailer.size() - 8] ^ 0xff);
    // ...nor is a stream cut off well behind the entry.
    const std::string cut = archive.substr(0, archive.size() / 2);
    for (const std::string& bytes : {badTrailer, cut}) {
        auto got = desktop::readTarGz(bytes);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, exe);
    }
    auto cutBeforeTheEntry =
        desktop::readTarGz(tarGz({{"later.bin", '0', noise(1 << 20)}, {"dockhand.exe", '0', exe}}).substr(0, 1 << 19));
    ASSERT_FALSE(cutBeforeTheEntry);
    // A failure inside the chosen entry's data comes as the reader gives it.
    auto cutInTheEntry = desktop::readTarGz(tarGz({{"dockhand.exe", '0', noise(1 << 20)}}).substr(0, 1 << 19));
    ASSERT_FALSE(cutInTheEntry);
    EXPECT_EQ(cutInTheEntry.error().text(), "truncated gzip input");
    EXPECT_EQ(cutBeforeTheEntry.error().text(),
              "iterating tar items: Truncated input file (needed 1048576 bytes, only 0 available)");
}

struct BrokenCase {
    std::string name;
    std::string bytes;
    std::string error;
};

TEST(ReadTarGz, TellsABadGzipStreamFromABadArchive) {
    std::string badSecondHeader = tar({{"readme.txt", '0', "read me"}, {"dockhand.exe", '0', exe}});
    badSecondHeader[1024 + 148] = '7';  // the second header's checksum
    std::string badFirstHeader = tar({{"dockhand.exe", '0', exe}});
    badFirstHeader[148] = '7';
    std::string badDeflate = gzip(tar({{"dockhand.exe", '0', exe}}));
    std::fill(badDeflate.begin() + 10, badDeflate.end() - 8, '\xff');
    const std::string plainTar = tar({{"dockhand.exe", '0', exe}});

    const BrokenCase cases[] = {
        {"empty", "", "creating gzip reader: empty stream"},
        {"not gzip", "dockhand", "creating gzip reader: gzip: invalid header"},
        {"a bare tar", plainTar, "creating gzip reader: gzip: invalid header"},
        {"gzip header cut short", gzip(plainTar).substr(0, 5), "creating gzip reader: gzip: truncated header"},
        {"gzip file name cut short", "\x1f\x8b\x08\x08\0\0\0\0\0\x03name"s,
         "creating gzip reader: gzip: truncated header"},
        {"reserved gzip flag", "\x1f\x8b\x08\x20\0\0\0\0\0\x03"s + gzip(plainTar).substr(10),
         "creating gzip reader: gzip: invalid header"},
        {"other compression method", "\x1f\x8b\x07\0\0\0\0\0\0\x03"s + gzip(plainTar).substr(10),
         "creating gzip reader: gzip: invalid header"},
        {"damaged header after a passed-over entry", gzip(badSecondHeader), "iterating tar items: Damaged tar archive"},
        {"damaged first header", gzip(badFirstHeader), "iterating tar items: Unrecognized archive format"},
        {"no tar inside", gzip(std::string(600, 'x')), "iterating tar items: Unrecognized archive format"},
        {"damaged compressed data", badDeflate, "iterating tar items: gzip decompression failed"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = desktop::readTarGz(c.bytes);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.error);
        if (auto cause = got.error().cause()) {
            EXPECT_EQ(c.error.substr(c.error.find(": ") + 2), cause->text());
        } else {
            ADD_FAILURE() << "no cause kept";
        }
    }
}

TEST(ReadTarGz, FindsNothingInAnEmptyStream) {
    auto got = desktop::readTarGz(gzip(""));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "application not found in the tar archive");
}

TEST(ReadTarGz, RefusesAnEntryOverTheSizeLimit) {
    auto got = desktop::readTarGz(tarGz({{"dockhand.exe", '0', exe}}), 8);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "application in the tar archive larger than 8 bytes");
}

}  // namespace
