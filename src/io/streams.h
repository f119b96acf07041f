// One move-only type per stream the module holds; each closes itself.
#ifndef DISC_STREAMS_H
#define DISC_STREAMS_H

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

namespace disc {

// A standard I/O stream: the list file.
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

// Told by a plain file, before each read from the file, how far it has
// been read; false stops the reading, with *error set to an errno value.
class ReadProgress {
 public:
  virtual bool reached(long long offset, int* error) = 0;

 protected:
  ~ReadProgress() = default;
};

// A plain data file, read through a buffer that its owner lends it: a
// block is copied out of the buffer, which is refilled with one large read
// at a time.  Much cheaper per block than a stdio stream, and it reads the
// same bytes.
class PlainFile {
 public:
  PlainFile() = default;
  // Opens `name` for reading; empty (errno set) when it cannot be opened.
  PlainFile(const char* name, char* buffer, size_t capacity);
  PlainFile(PlainFile&& other) noexcept { *this = std::move(other); }
  PlainFile& operator=(PlainFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(buffer_, other.buffer_);
    std::swap(capacity_, other.capacity_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(error_, other.error_);
    std::swap(offset_, other.offset_);
    std::swap(progress_, other.progress_);
    return *this;
  }
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;
  ~PlainFile() { close(); }

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The descriptor, for a decoding reader to own: this file is left closed.
  int release() {
    const int fd = std::exchange(fd_, -1);
    close();
    return fd;
  }
  // Reads `n` bytes into `out`; fewer only at the end of the file or on a
  // read error, which error() then tells (an errno value).
  size_t read(char* out, size_t n) {
    if (end_ - begin_ >= n) {
      std::memcpy(out, buffer_ + begin_, n);
      begin_ += n;
      return n;
    }
    return read_refilling(out, n);
  }
  int error() const { return error_; }
  void close();
  // Tells `progress` (null: no one) how far the file has been read.
  void watch(ReadProgress* progress) { progress_ = progress; }

 private:
  size_t read_refilling(char* out, size_t n);

  int fd_ = -1;              // the open file
  char* buffer_ = nullptr;   // lent by the owner, capacity_ bytes
  size_t capacity_ = 0;
  size_t begin_ = 0;         // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  int error_ = 0;            // errno of a failed read, else 0
  long long offset_ = 0;     // bytes read from the file so far
  ReadProgress* progress_ = nullptr;  // told of offset_ before each read
};

}  // namespace disc

#endif
