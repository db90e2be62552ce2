#include "platform/linux/output.h"
#include "handles/unique_any.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::standin {
namespace {

using UniqueFile = handles::UniqueAny<std::FILE*, std::fclose>;

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void appendChunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    const auto crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
    appendBigEndian(out, static_cast<std::uint32_t>(crc));
}

// The IDAT payload: every row after a filter byte 0, deflated row by row.
errors::Result<std::vector<std::uint8_t>> deflateRows(int width, int height, std::span<const std::uint8_t> rgb) {
    z_stream stream{};
    // Speed over size: a sheet at printer resolution is a hundred megabytes of mostly white.
    if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK) {
        return errors::fail("png: cannot start deflate");
    }
    handles::UniqueAny<z_stream*, deflateEnd> owner(&stream);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>((rowBytes + 1) * height)));
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    std::uint8_t filter = 0;
    for (int y = 0; y < height; ++y) {
        stream.next_in = &filter;
        stream.avail_in = 1;
        if (deflate(&stream, Z_NO_FLUSH) != Z_OK) {
            return errors::fail("png: deflate failed");
        }
        stream.next_in = const_cast<Bytef*>(rgb.data() + rowBytes * static_cast<std::size_t>(y));
        stream.avail_in = static_cast<uInt>(rowBytes);
        if (deflate(&stream, Z_NO_FLUSH) != Z_OK) {
            return errors::fail("png: deflate failed");
        }
    }
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        return errors::fail("png: deflate failed");
    }
    out.resize(stream.total_out);
    return out;
}

}  // namespace

errors::Status writeWhole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path partial = path.string() + ".part";
    {
        UniqueFile out(std::fopen(partial.c_str(), "wb"));
        if (!out) {
            return std::unexpected(errors::fileError("open", partial.string(), errno));
        }
        if (std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size()) {
            return std::unexpected(errors::fileError("write", partial.string(), errno));
        }
        if (std::fclose(out.release()) != 0) {
            return std::unexpected(errors::fileError("close", partial.string(), errno));
        }
    }
    std::error_code error;
    std::filesystem::rename(partial, path, error);
    if (error) {
        return std::unexpected(errors::fileError("rename", partial.string(), error.value()));
    }
    return {};
}

errors::Status writePng(const std::filesystem::path& path, int width, int height, std::span<const std::uint8_t> rgb) {
    if (width <= 0 || height <= 0 ||
        rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        return errors::fail("png: image size does not match its pixels");
    }
    auto idat = deflateRows(width, height, rgb);
    if (!idat) {
        return errors::forward(idat);
    }
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    appendBigEndian(header, static_cast<std::uint32_t>(width));
    appendBigEndian(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter method, no interlace
    appendChunk(file, "IHDR", header);
    appendChunk(file, "IDAT", *idat);
    appendChunk(file, "IEND", {});

    return writeWhole(path, file);
}

}  // namespace platform::standin
