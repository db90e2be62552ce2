#include "desktop/releases.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>

#include "ascii/ascii.h"
#include "json/json.h"
#include "handles/unique_any.h"

namespace desktop {

namespace {

constexpr std::string_view kAppNamePrefix = "dockhand";

using ArchiveReader = handles::UniqueAny<archive*, archive_read_free>;

errors::Error archiveError(archive* a) {
    const char* text = archive_error_string(a);
    return errors::Error(text != nullptr ? text : "unknown archive failure");
}

// Links, devices and the like are no executable. A hard link whose mode
// carries the regular-file bits comes out of libarchive as a regular file
// without data.
bool isRegularFile(archive_entry* entry) {
    return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
}

std::string_view entryName(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) name = archive_entry_pathname_utf8(entry);
    return name != nullptr ? std::string_view(name) : std::string_view();
}

errors::Result<std::string> readEntryData(archive* a, archive_entry* entry, std::size_t maxBytes) {
    const auto tooLarge = [&] {
        return errors::fail(fmt::format("application in the tar archive larger than {} bytes", maxBytes));
    };
    if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > maxBytes) {
        return tooLarge();
    }
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n < 0) return errors::fail(archiveError(a));
        if (n == 0) return data;
        if (static_cast<std::size_t>(n) > maxBytes - data.size()) return tooLarge();
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// The RFC 1952 member header, checked before any data are read so that a
// stream that is no gzip is told apart from a damaged archive inside one.
std::optional<std::string> gzipHeaderFault(std::string_view b) {
    constexpr unsigned char fhcrc = 0x02, fextra = 0x04, fname = 0x08, fcomment = 0x10, reserved = 0xe0;
    if (b.empty()) return "empty stream";
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    if (byte(0) != 0x1f || (b.size() > 1 && byte(1) != 0x8b) || (b.size() > 2 && byte(2) != 8) ||
        (b.size() > 3 && (byte(3) & reserved) != 0)) {
        return "gzip: invalid header";
    }
    const std::string_view truncated = "gzip: truncated header";
    if (b.size() < 10) return std::string(truncated);
    const unsigned char flags = byte(3);
    std::size_t at = 10;
    if ((flags & fextra) != 0) {
        if (b.size() < at + 2) return std::string(truncated);
        at += 2 + (byte(at) | (std::size_t{byte(at + 1)} << 8));
    }
    for (unsigned char field : {fname, fcomment}) {
        if ((flags & field) == 0) continue;
        const std::size_t end = b.find('\0', std::min(at, b.size()));
        if (end == std::string_view::npos) return std::string(truncated);
        at = end + 1;
    }
    if ((flags & fhcrc) != 0) at += 2;
    if (b.size() < at) return std::string(truncated);
    return std::nullopt;
}

bool endsWithTarGz(std::string_view url) {
    constexpr std::string_view suffix = ".tar.gz";
    return url.size() >= suffix.size() && ascii::equalIgnoringCase(url.substr(url.size() - suffix.size()), suffix);
}

}  // namespace

errors::Result<std::vector<Release>> readReleaseList(std::string_view body) {
    auto doc = json::parse(body, json::Mode::whole);
    if (!doc) return errors::forward(doc);
    std::vector<Release> list;
    if (doc->kind == json::Kind::null) return list;
    if (doc->kind != json::Kind::array) {
        return errors::fail(fmt::format("json: cannot read {} into a list of releases", json::kindName(doc->kind)));
    }
    for (const json::Value& item : doc->items) {
        Release r;
        errors::Status read = json::readObject(item, {
                                                         {"os", json::stringInto(r.os)},
                                                         {"arch", json::stringInto(r.arch)},
                                                         {"url", json::stringInto(r.url)},
                                                         {"version", json::stringInto(r.version)},
                                                     });
        if (!read) return errors::forward(read);
        list.push_back(std::move(r));
    }
    return list;
}

errors::Result<Release> getReleases(const std::string& url, const TransferLimits& limits) {
    auto answer = httpGet(url, limits, BodyWanted::always);
    if (!answer) return errors::forward(answer);
    auto list = readReleaseList(answer->body);
    if (!list) return errors::forward(list);
    for (const Release& r : *list) {
        if (r.os == kReleaseOs && r.arch == kReleaseArch) return r;
    }
    return errors::fail("missing release data for current architecture and operating system");
}

errors::Result<std::string> downloadApp(const Release& release, const TransferLimits& limits) {
    auto answer = httpGet(release.url, limits, BodyWanted::onlyOk);
    if (!answer) return errors::forward(answer);
    if (answer->status != 200) {
        return errors::fail(fmt::format("got non OK HTTP response {} ({})", answer->status, answer->statusText));
    }
    if (endsWithTarGz(release.url)) return readTarGz(answer->body, limits.maxBytes);
    return std::move(answer->body);
}

errors::Result<std::string> readTarGz(std::string_view bytes, std::size_t maxBytes) {
    const auto gzipFailure = [](std::string cause) {
        return errors::fail(errors::Error::wrap("creating gzip reader", errors::Error(std::move(cause))));
    };
    if (auto fault = gzipHeaderFault(bytes)) return gzipFailure(std::move(*fault));
    ArchiveReader reader(archive_read_new());
    if (!reader) return gzipFailure("out of memory");
    archive* a = reader.get();
    // Only gzip is accepted around the archive, and only tar inside (ustar with
    // the PAX and GNU extensions).
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_empty(a);
    // Opening already looks into the decompressed data for the archive format.
    const auto tarFailure = [&] { return errors::fail(errors::Error::wrap("iterating tar items", archiveError(a))); };
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return tarFailure();
    // Should libarchive refuse a header found good above, the stream must not be read bare.
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return gzipFailure("gzip: invalid header");

    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return errors::fail("application not found in the tar archive");
        // A warning (an unconvertible name, an unknown PAX key) leaves the entry usable.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return tarFailure();
        if (isRegularFile(entry) && entryName(entry).starts_with(kAppNamePrefix)) {
            return readEntryData(a, entry, maxBytes);
        }
    }
}

}  // namespace desktop
