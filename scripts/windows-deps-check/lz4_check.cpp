// lz4: a page-like buffer round-trips through the block and frame formats, and
// a cut block is refused rather than read past its end.
#include <lz4.h>
#include <lz4frame.h>

#include <memory>
#include <string>
#include <vector>

#include "check.h"

namespace {

struct DctxDeleter {
  void operator()(LZ4F_dctx* dctx) const { LZ4F_freeDecompressionContext(dctx); }
};

}  // namespace

int main() {
  // Mostly white rows with a dark band, as rendered pages are.
  std::string page(3 * 600 * 400, '\xff');
  for (size_t i = page.size() / 3; i < page.size() / 2; i += 7) page[i] = static_cast<char>(i % 251);

  std::vector<char> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(page.size()))));
  const int packed = LZ4_compress_default(page.data(), block.data(), static_cast<int>(page.size()),
                                          static_cast<int>(block.size()));
  check::expect(packed > 0 && static_cast<size_t>(packed) < page.size() / 4, "block compression");
  std::string back(page.size(), '\0');
  check::expect(LZ4_decompress_safe(block.data(), back.data(), packed, static_cast<int>(back.size())) ==
                    static_cast<int>(page.size()) && back == page,
                "block round trip");
  check::expect(LZ4_decompress_safe(block.data(), back.data(), packed / 2, static_cast<int>(back.size())) < 0,
                "a cut block was accepted");

  std::vector<char> frame(LZ4F_compressFrameBound(page.size(), nullptr));
  const size_t framed = LZ4F_compressFrame(frame.data(), frame.size(), page.data(), page.size(), nullptr);
  check::expect(!LZ4F_isError(framed), "frame compression");
  LZ4F_dctx* raw = nullptr;
  check::expect(!LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION)), "frame context");
  const std::unique_ptr<LZ4F_dctx, DctxDeleter> dctx(raw);
  std::string unframed(page.size(), '\0');
  size_t out_size = unframed.size();
  size_t in_size = framed;
  const size_t rest = LZ4F_decompress(dctx.get(), unframed.data(), &out_size, frame.data(), &in_size, nullptr);
  check::expect(rest == 0 && out_size == page.size() && unframed == page, "frame round trip");

  std::printf("%zu bytes: block %d, frame %zu\n", page.size(), packed, framed);
  std::printf("lz4 %s ok\n", LZ4_versionString());
  return 0;
}
