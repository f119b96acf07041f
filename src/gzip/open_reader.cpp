/*
 * Picks the plain reader or wraps a gzip stream in a Reader that forwards its calls to that
 * stream. The stream is set up first and moved into the reader only after it tests usable.
 */
#include "gzip/open_reader.h"

#include <new>

#include "gzip/gzip_stream.h"
#ifdef DISC_HAVE_ISAL
#include "gzip/parallel/parallel_inflate.h"
#endif

namespace disc {
namespace {

// A gzip file's data, decoded by either engine.
class GzipFileReader final : public Reader {
 public:
  explicit GzipFileReader(GzipStream&& stream) : stream_(std::move(stream)) {}
  size_t read(char* out, size_t n) override { return stream_.read(out, n); }
  size_t lend(size_t n, const char** data) override { return stream_.lend(n, data); }
  void give_back(const char* data, size_t size) override { stream_.give_back(data, size); }
  const char* error() const override { return stream_.error(); }
  bool error_drops_read() const override { return stream_.error_drops_read(); }
  int fd() const override { return stream_.fd(); }
  void set_budget(ThreadBudget* budget) override { stream_.set_budget(budget); }
  IndexUse index_use() const override { return stream_.index_use(); }

 private:
  GzipStream stream_;
};

}  // namespace

void release_reader_memory() {
#ifdef DISC_HAVE_ISAL
  // Built without ISA-L, the function does nothing.
  release_spare_buffers();
#endif
}

std::unique_ptr<Reader> open_reader(PlainFile& plain, bool compressed, GzipReader gzip_reader, int threads,
                                    const std::string& index_dir, const std::string& path) {
  if (!compressed) return open_plain_reader(plain);
#ifndef DISC_HAVE_ISAL
  // Overrides the caller's choice, so asking for ISA-L in a build without it still decodes, with
  // zlib.
  gzip_reader = GzipReader::kZlib;
#endif
  GzipStream stream = GzipStream::adopt(plain, gzip_reader, threads, IndexPlace{index_dir, path});
  if (!stream) return nullptr;
  // When the allocation fails the constructor never runs, so the local stream is not moved from
  // and is destroyed on return; the caller gets null, as when adopt fails.
  return std::unique_ptr<Reader>(new (std::nothrow) GzipFileReader(std::move(stream)));
}

}  // namespace disc
