#pragma once

// The release list on the release server and the download of a release's
// executable, bare or out of a gzip-compressed tar archive. Nothing is kept
// between calls apart from the HTTP client's idle connections; nothing is logged.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/http_client.h"
#include "errors/error.h"

namespace desktop {

struct Release {
    std::string os;       // "os"
    std::string arch;     // "arch"
    std::string url;      // "url"
    std::string version;  // "version"

    friend bool operator==(const Release&, const Release&) = default;
};

// The system a release must be built for, compared byte for byte.
inline constexpr std::string_view kReleaseOs = "windows";
inline constexpr std::string_view kReleaseArch = "amd64";

// The list is small; the executable may be large, and the download slow.
inline constexpr TransferLimits kReleaseListLimits{std::chrono::seconds(60), std::size_t{16} << 20};
inline constexpr TransferLimits kDownloadLimits{std::chrono::minutes(10), std::size_t{512} << 20};

// The release list's JSON text: one array of release objects (or null, an
// empty list). A non-text value for one of the four keys makes it unreadable.
[[nodiscard]] errors::Result<std::vector<Release>> readReleaseList(std::string_view body);

// The first release of the list at url for kReleaseOs and kReleaseArch, or
// "missing release data for current architecture and operating system".
[[nodiscard]] errors::Result<Release> getReleases(const std::string& url,
                                                  const TransferLimits& limits = kReleaseListLimits);

// The new executable's bytes: the body answered with 200 for release.URL, or,
// when that URL ends in ".tar.gz" in any letter case, the executable out of
// that archive. Another final status fails with
// "got non OK HTTP response <code> (<code> <reason phrase>)".
[[nodiscard]] errors::Result<std::string> downloadApp(const Release& release,
                                                      const TransferLimits& limits = kDownloadLimits);

// The data of the first regular file whose full name begins with "dockhand"
// in a gzip-compressed tar archive; reading stops at the end of that entry.
// An entry larger than maxBytes fails rather than being held.
[[nodiscard]] errors::Result<std::string> readTarGz(std::string_view archive,
                                                    std::size_t maxBytes = kDownloadLimits.maxBytes);

}  // namespace desktop
