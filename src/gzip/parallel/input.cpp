#include "gzip/parallel/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gzip/parallel/settings.h"

namespace disc {

const unsigned char* Input::get(off_t at, size_t want, size_t* got) {
  if (member) return member->get(at, want, got);
  const off_t held_end = offset + static_cast<off_t>(size);
  if (at < offset || at > held_end) {
    offset = at;
    size = 0;
  } else if (held_end - at < static_cast<off_t>(want)) {
    const size_t keep = static_cast<size_t>(held_end - at);
    std::memmove(buffer, buffer + (at - offset), keep);
    offset = at;
    size = keep;
  }
  while (size < want && offset + static_cast<off_t>(size) < file_size) {
    const ssize_t n = pread(fd, buffer + size, kInputSize - size, offset + static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  const size_t from = static_cast<size_t>(at - offset);
  *got = size > from ? size - from : 0;
  return buffer + from;
}

}  // namespace disc
