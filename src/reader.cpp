/*
 * Puts a plain file or a gzip stream behind the one Reader interface, so that callers read and ask
 * for errors alike. open_reader picks the wrapper, which owns its stream and forwards each call to
 * it. A null result means that no gzip stream could be set up or that memory ran out.
 */
#include "reader.h"

#include <cstring>
#include <new>
#include <type_traits>

#ifdef DISC_HAVE_ISAL
#include "isal_gz_stream.h"
#include "parallel_inflate.h"
#endif

namespace disc {
namespace {

class PlainReader final : public Reader {
 public:
  explicit PlainReader(PlainFile&& file) : file_(std::move(file)) {}
  size_t read(char* out, size_t n) override { return file_.read(out, n); }
  const char* error() const override { return file_.error() ? std::strerror(file_.error()) : nullptr; }
  bool error_drops_read() const override { return false; }
  int fd() const override { return file_.fd(); }
  void watch(ReadProgress* progress) override { file_.watch(progress); }

 private:
  PlainFile file_;
};

// A gzip reader behind the interface: GzStream or IsalGzStream.
template <class Stream>
class GzipStreamReader final : public Reader {
 public:
  explicit GzipStreamReader(Stream&& stream) : stream_(std::move(stream)) {}
  size_t read(char* out, size_t n) override { return stream_.read(out, n); }
  const char* error() const override { return stream_.error(); }
  bool error_drops_read() const override { return stream_.error_drops_read(); }
  int fd() const override { return stream_.fd(); }
  void set_pace(const HostPace* pace) override {
#ifdef DISC_HAVE_ISAL
    // The branch is discarded at compile time for another Stream, which therefore needs no
    // set_pace.
    if constexpr (std::is_same_v<Stream, IsalGzStream>) stream_.set_pace(pace);
#endif
    (void)pace;
  }

 private:
  Stream stream_;
};

template <class Stream>
std::unique_ptr<Reader> open_gzip(Stream stream) {
  if (!stream) return nullptr;
  // With nothrow, running out of memory gives a null pointer, as an empty stream does above.
  return std::unique_ptr<Reader>(new (std::nothrow) GzipStreamReader<Stream>(std::move(stream)));
}

}  // namespace

bool marks_gzip(const char* name) {
  const char* ext = std::strrchr(name, '.');
  // Three characters are compared, so "run7.gzip" counts too, but mixed-case "run7.Gz" does not.
  // The last dot may lie in a directory name: "a.gz/run7" counts.
  return ext && (std::strncmp(ext, ".gz", 3) == 0 || std::strncmp(ext, ".GZ", 3) == 0);
}

void release_reader_memory() {
#ifdef DISC_HAVE_ISAL
  release_spare_buffers();
#endif
}

std::unique_ptr<Reader> open_reader(PlainFile& plain, bool compressed, GzipReader gzip_reader, int threads) {
  if (!compressed) return std::unique_ptr<Reader>(new (std::nothrow) PlainReader(std::move(plain)));
#ifdef DISC_HAVE_ISAL
  if (gzip_reader == GzipReader::kIsal) return open_gzip(IsalGzStream::adopt(plain, threads));
#else
  (void)gzip_reader;
  (void)threads;
#endif
  return open_gzip(GzStream::adopt(plain));
}

}  // namespace disc
