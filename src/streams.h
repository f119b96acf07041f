// One move-only type per stream the module holds; each closes itself.
#ifndef DISC_STREAMS_H
#define DISC_STREAMS_H

#include <cstdio>
#include <utility>

#include <zlib.h>

namespace disc {

// A standard I/O stream: the list file, or a plain data file.
class StdioStream {
 public:
  StdioStream() = default;
  explicit StdioStream(FILE* file) : file_(file) {}
  StdioStream(StdioStream&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  StdioStream& operator=(StdioStream&& other) noexcept {
    std::swap(file_, other.file_);
    return *this;
  }
  StdioStream(const StdioStream&) = delete;
  StdioStream& operator=(const StdioStream&) = delete;
  ~StdioStream() { close(); }

  FILE* get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  void close() {
    if (file_) std::fclose(std::exchange(file_, nullptr));
  }

 private:
  FILE* file_ = nullptr;
};

// A gzip reader on a descriptor that it owns.
class GzStream {
 public:
  GzStream() = default;
  // Takes over the descriptor of `plain` (closing the stdio stream), so
  // that the gzip reader reads the very file that was opened and examined.
  // Empty when no reader could be set up; `plain` is closed either way.
  static GzStream adopt(StdioStream& plain);

  GzStream(GzStream&& other) noexcept
      : file_(std::exchange(other.file_, nullptr)), fd_(other.fd_) {}
  GzStream& operator=(GzStream&& other) noexcept {
    std::swap(file_, other.file_);
    std::swap(fd_, other.fd_);
    return *this;
  }
  GzStream(const GzStream&) = delete;
  GzStream& operator=(const GzStream&) = delete;
  ~GzStream() { close(); }

  gzFile get() const { return file_; }
  explicit operator bool() const { return file_ != nullptr; }
  void close() {
    if (file_) gzclose(std::exchange(file_, nullptr));
  }
  // zlib's text for the error it holds, without the "<fd:N>: " label it
  // puts in front; null when the reader holds no error (a clean end).
  const char* error() const;

 private:
  GzStream(gzFile file, int fd) : file_(file), fd_(fd) {}

  gzFile file_ = nullptr;  // the reader; closing it closes fd_
  int fd_ = -1;            // its descriptor, for the label zlib uses
};

}  // namespace disc

#endif
