// The gzip reader: one reading loop that follows zlib 1.2.13's gzread
// (data that does not begin with a gzip header is passed through
// unchanged; members are read one after another, each with its CRC-32 and
// length checked; after a member, bytes that do not begin another gzip
// header are ignored; damage is reported with zlib's texts), with zlib's
// inflate or ISA-L's as the engine that decodes a member.  Unlike gzread,
// data that ends inside a member is always `unexpected end of file`, and a
// read interrupted by a signal is read again.
#ifndef DISC_GZIP_STREAM_H
#define DISC_GZIP_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/tuning.h"
#include "budget/thread_budget.h"
#include "io/reader.h"
#include "io/streams.h"

namespace disc {

// Where a file's window index is kept: the index directory (empty: no
// index), and the file's absolute path, which picks its index there.
struct IndexPlace {
  std::string dir;
  std::string path;
  uint64_t step = kIndexStep;  // compressed bytes between checkpoints (tests make it small)
};

class GzipStream {
 public:
  GzipStream() = default;
  // A reader on `plain`'s descriptor, which it takes over (`plain` is
  // left closed), decoding with `engine`.  With ISA-L, a member of at
  // least parallel_threshold() bytes is decoded on `threads` threads when
  // that is more than 1.  With ISA-L and an index directory, a file read
  // to its end in order with every member intact leaves its window index
  // there, and a valid index found there gives the threads the places to
  // cut its members at.  Empty when no reader could be set up.
  static GzipStream adopt(PlainFile& plain, GzipReader engine, int threads, const IndexPlace& index = {});

  GzipStream(GzipStream&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  GzipStream& operator=(GzipStream&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() { close(); }

  explicit operator bool() const { return state_ != nullptr; }
  // Reads up to `n` bytes into `out` and returns how many are good: fewer
  // than `n` only at the end of the data or on damage.  Where gzread
  // would give -1 (damage or a failed read found during the call, whose
  // bytes it drops), the good bytes are those it copied before.
  size_t read(char* out, size_t n);
  // Where the next bytes lie decoded in memory that stays as it is (the
  // parallel decoder's output), lends up to `n` of them: *data points at
  // them until they are given back (give_back, in any order), whatever is
  // read or lent meanwhile.  Where they lie in memory that does not stay,
  // *data is null and the count is how many of them (at most `n`) read()
  // is to copy before more may be lent; 0 when nothing can be lent.
  // read() gives the next bytes exactly as if nothing had been lent.
  size_t lend(size_t n, const char** data);
  // The caller is done with `size` lent bytes at `data`.
  void give_back(const char* data, size_t size);
  // The reason for the error it holds (zlib's text), or null.
  const char* error() const;
  // The error held drops the bytes of the read that found it (all but
  // zlib's Z_BUF_ERROR, a file cut short).
  bool error_drops_read() const;
  int fd() const;  // the descriptor read
  // The thread budget, which decides whether a large member is decoded on
  // several threads (null: no one measures the host's pace).
  void set_budget(ThreadBudget* budget);
  // What the window index did for the file (none without one).
  IndexUse index_use() const;
  void close();

 private:
  struct State;
  explicit GzipStream(State* state) : state_(state) {}

  State* state_ = nullptr;  // buffers, decoder and position; owns the descriptor
};

}  // namespace disc

#endif
