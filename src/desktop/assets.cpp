#include "desktop/assets.h"

#include <cstddef>

namespace desktop {

namespace embedded {
// Generated from assets/ at build time (cmake/embed.cmake).
extern const unsigned char iconIco[];
extern const std::size_t iconIco_size;
}  // namespace embedded

const FileSet& assetsFS() {
    static const FileSet files{
        {"icon.ico", std::string_view(reinterpret_cast<const char*>(embedded::iconIco), embedded::iconIco_size)},
    };
    return files;
}

const errors::Error& errNotExist() {
    static const errors::Error error("file does not exist");
    return error;
}

errors::Result<std::string> readFile(const FileSet& files, std::string_view name) {
    const auto found = files.find(name);
    if (found == files.end()) {
        return errors::fail(errors::Error::withCause("open " + std::string(name) + ": " + errNotExist().text(),
                                                        errNotExist()));
    }
    return std::string(found->second);
}

}  // namespace desktop
