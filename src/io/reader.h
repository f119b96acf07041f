// The one interface through which an entry's data is read, whichever
// reader reads it: a plain file's bytes as they are, a gzip file's bytes
// decoded by zlib or by ISA-L (gzip/open_reader.h), or another format's
// (formats/formats.h).  Which gzip reader a build has is decided here and
// in gzip/open_reader.cpp, nowhere else.
#ifndef DISC_READER_H
#define DISC_READER_H

#include <cstddef>
#include <memory>

#include "io/streams.h"

namespace disc {

class ThreadBudget;  // budget/thread_budget.h

// Which inflate decodes gzip members; both in one reading loop that
// follows zlib's gzread (gzip_stream.h).
enum class GzipReader {
  kZlib,  // zlib's inflate
  kIsal,  // ISA-L's inflate, faster (only in builds with ISA-L); zlib's for damaged members
};
#ifdef DISC_HAVE_ISAL
constexpr GzipReader kDefaultGzipReader = GzipReader::kIsal;
#else
constexpr GzipReader kDefaultGzipReader = GzipReader::kZlib;
#endif

// What a window index did for a file: its checkpoints were given to the
// threads (a replay), or one was written for it after a whole clean read.
struct IndexUse {
  bool used = false;
  bool written = false;
};

// Told of the bytes a reader reads from its file, as it reads them, before
// it decodes them: `size` bytes at `data`, from the file's byte `at`.
class InputTap {
 public:
  virtual void bytes_read(long long at, const void* data, size_t size) = 0;

 protected:
  ~InputTap() = default;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `out` and returns how many are good: fewer
  // than `n` only at the end of the data or on a fault, which error()
  // then tells.  A read after a short one may give more: a file may grow.
  virtual size_t read(char* out, size_t n) = 0;
  // Lends up to `n` of the next bytes where the reader holds them in
  // memory that stays as it is: *data points at them until they are given
  // back (give_back, in any order), whatever is read or lent meanwhile.
  // Else *data is null, and the count is how many bytes (at most `n`) to
  // read() before more may be lent, or 0 when none will be soon.
  virtual size_t lend(size_t /*n*/, const char** data) {
    *data = nullptr;
    return 0;
  }
  // The caller is done with `size` lent bytes at `data`.
  virtual void give_back(const char* /*data*/, size_t /*size*/) {}
  // The reason for the fault that cut the last read short, or null when
  // it was the end of the data.
  virtual const char* error() const = 0;
  // The fault drops the bytes of the read that found it, which then
  // counts as giving -1 (zlib's rule for damage in gzip data).
  virtual bool error_drops_read() const = 0;
  // The descriptor read: the file's, or the gzip reader's own.
  virtual int fd() const = 0;
  // A plain file tells `progress` (null: no one) how far it has been read,
  // before each read from the file.
  virtual void watch(ReadProgress* /*progress*/) {}
  // A gzip reader that can decode on several threads asks `budget` (null:
  // no one measures the host's pace) whether that pays.
  virtual void set_budget(ThreadBudget* /*budget*/) {}
  // What a window index did for the file so far (a gzip file read with
  // an index directory): none by default.
  virtual IndexUse index_use() const { return {}; }
  // Before the first read: whether every byte of the file the data is
  // decoded from will be told to `tap`, as it is read (a reader that reads
  // only in order, with read(), from its description, on one thread).
  // False by default: then `tap` is told of nothing.
  virtual bool tap_input(InputTap* /*tap*/) { return false; }
};

// Whether `name` marks a gzip file: its last extension begins with ".gz"
// or ".GZ".
bool marks_gzip(const char* name);

// A reader of the accepted file `plain`'s bytes as they stand, taking the
// file over.  Null when memory is short.
std::unique_ptr<Reader> open_plain_reader(PlainFile& plain);

}  // namespace disc

#endif
