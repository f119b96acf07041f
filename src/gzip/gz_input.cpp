/*
 * Refills one fixed buffer whose unused part is next_in and avail_in: top_up reads through load,
 * which advances file_pos with the descriptor's offset, and seek empties the buffer, while
 * pread_fully leaves that offset alone.
 */
#include "gzip/gz_input.h"

#include <cerrno>
#include <cstring>

#include "base/clock.h"

namespace disc {

ssize_t pread_fully(int fd, void* buffer, size_t length, off_t offset) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, static_cast<unsigned char*>(buffer) + got, length - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A failure gives -1 even after some bytes arrived; the end of the file gives a short count.
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

int GzInput::load(unsigned char* buffer, size_t length, size_t* got) {
  *got = 0;
  int error = 0;
  for (;;) {  // at least one read, as zlib's loop
    const uint64_t began = time_reads ? now_ns() : 0;
    // A length of 0 would return 0 here and set eof, so callers need room left.
    const ssize_t n = ::read(fd, buffer + *got, length - *got);
    if (time_reads) {
      read_ns += now_ns() - began;
      read_bytes += n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n == 0) eof = true;
    if (n <= 0) break;
    *got += static_cast<size_t>(n);
    if (*got >= length) break;
  }
  file_pos += static_cast<off_t>(*got);
  return error;
}

int GzInput::top_up() {
  if (eof) return 0;
  // The two ranges can overlap, hence memmove.
  if (avail_in) std::memmove(in, next_in, avail_in);
  next_in = in;
  size_t got = 0;
  if (const int error = load(in + avail_in, kGzInputSize - avail_in, &got)) return error;
  avail_in += got;
  return 0;
}

int GzInput::seek(off_t offset) {
  if (::lseek(fd, offset, SEEK_SET) != offset) return errno;
  file_pos = offset;
  next_in = in;
  avail_in = 0;
  // Otherwise top_up would return without reading.
  eof = false;
  return 0;
}

}  // namespace disc
