/*
 * Serves compressed bytes from the member's shared blocks or, without those, from a private buffer
 * sliding forward over the file, which crc_of() also moves as it walks a range through get().
 */
#include "gzip/parallel/input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crc32.h"
#include "gzip/parallel/settings.h"

namespace disc {

const unsigned char* Input::get(off_t at, size_t want, size_t* got) {
  if (member) return member->get(at, want, got);
  const off_t held_end = offset + static_cast<off_t>(size);
  if (at < offset || at > held_end) {
    offset = at;
    size = 0;
  } else if (held_end - at < static_cast<off_t>(want)) {
    // The tail still wanted moves to the front: with bytes 100 to 200 held, asking for 50 at 180
    // keeps 20 and reads on from 200.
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

bool Input::crc_of(off_t begin, off_t end, uint32_t* crc) {
  *crc = 0;
  for (off_t at = begin; at < end;) {
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kLargestWant), end - at));
    const unsigned char* data = get(at, want, &got);
    // get() may return more than was asked for, which would carry the CRC past `end`.
    got = std::min(got, want);
    if (got == 0) return false;
    *crc = crc32_of(*crc, data, got);
    at += static_cast<off_t>(got);
  }
  return true;
}

}  // namespace disc
