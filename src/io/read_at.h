// Reading a file at a place, with pread: no offset that another reader
// (a forked child, the host's own reads) shares is moved.
#ifndef DISC_READ_AT_H
#define DISC_READ_AT_H

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace disc {

// Up to `size` bytes of the file open as `fd`, from `at`, into `out`:
// the bytes read, fewer only where the file ends or cannot be read.
inline size_t read_at(int fd, void* out, size_t size, off_t at) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, static_cast<unsigned char*>(out) + got, size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace disc

#endif
