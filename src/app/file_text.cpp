#include "app/file_text.h"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace app {

errors::Result<std::string> readWholeFile(const std::filesystem::path& path) {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    errno = 0;
    const std::unique_ptr<std::FILE, Closer> file(std::fopen(path.string().c_str(), "rb"));
    if (!file) return std::unexpected(errors::fileError("open", path.string(), errno));
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        bytes.append(buffer, n);
        if (n < sizeof buffer) {
            if (std::ferror(file.get())) return std::unexpected(errors::fileError("read", path.string(), errno));
            break;
        }
    }
    return bytes;
}

}  // namespace app
