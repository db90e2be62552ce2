// libarchive: lists a .tar.gz with each entry's size and, for files, content.
//   archive_check <file.tar.gz>
#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include "check.h"

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// archive_error_string is null while there is no error.
std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "no error message";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) check::fail("usage: archive_check <file.tar.gz>");
  std::unique_ptr<archive, ReadDeleter> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  check::expect(archive_read_open_filename(a.get(), argv[1], 10240) == ARCHIVE_OK,
                "open: " + error_of(a.get()));
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    std::string content;
    char block[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), block, sizeof block)) > 0) content.append(block, static_cast<size_t>(n));
    check::expect(n == 0, "read: " + error_of(a.get()));
    std::printf("%s %lld %s\n", archive_entry_pathname(entry), static_cast<long long>(archive_entry_size(entry)),
                content.c_str());
  }
  check::expect(rc == ARCHIVE_EOF, "next header: " + error_of(a.get()));
  std::printf("%s gzip=%d\n", archive_version_details(), archive_filter_code(a.get(), 0) == ARCHIVE_FILTER_GZIP);
  return 0;
}
