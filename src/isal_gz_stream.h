// A gzip reader on ISA-L's inflate that reads by zlib's rules (as its
// gzread applies them): data that does not begin with a gzip header is
// passed through unchanged; members are read one after another, each with
// its CRC-32 and length checked; after a member, bytes that do not begin
// another gzip header are ignored; damage is reported with zlib's texts.
#ifndef DISC_ISAL_GZ_STREAM_H
#define DISC_ISAL_GZ_STREAM_H

#include <cstddef>
#include <utility>

#include "host_pace.h"
#include "streams.h"

namespace disc {

class IsalGzStream {
 public:
  IsalGzStream() = default;
  // A reader on a duplicate of `plain`'s descriptor; `plain` is closed.
  // A member of at least parallel_threshold() bytes is decoded on
  // `threads` threads when that is more than 1.  Empty when no reader
  // could be set up.
  static IsalGzStream adopt(PlainFile& plain, int threads);

  IsalGzStream(IsalGzStream&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  IsalGzStream& operator=(IsalGzStream&& other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  IsalGzStream(const IsalGzStream&) = delete;
  IsalGzStream& operator=(const IsalGzStream&) = delete;
  ~IsalGzStream() { close(); }

  explicit operator bool() const { return state_ != nullptr; }
  // Reads up to `n` bytes into `out` and returns how many are good: fewer
  // than `n` only at the end of the data or on damage.  Where gzread
  // would give -1 (damage or a failed read found during the call, whose
  // bytes it drops), the good bytes are those it copied before.
  size_t read(char* out, size_t n);
  // The reason for the error it holds (zlib's text), or null.
  const char* error() const;
  // The error held drops the bytes of the read that found it (all but
  // zlib's Z_BUF_ERROR, a file cut short).
  bool error_drops_read() const;
  int fd() const;  // the descriptor read
  // The host's pace, which decides whether a large member is decoded on
  // several threads (null: no one measures it).
  void set_pace(const HostPace* pace);
  void close();

 private:
  struct State;
  explicit IsalGzStream(State* state) : state_(state) {}

  State* state_ = nullptr;  // buffers, decoder and position; owns the descriptor
};

}  // namespace disc

#endif
