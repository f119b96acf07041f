// A chunk's compressed bytes: the member's, read once in order
// (member_input.h), or where those could not be had, read from the file
// with pread into a buffer of the slot's own that slides forward as the
// chunk is decoded.
#ifndef DISC_PARALLEL_INPUT_H
#define DISC_PARALLEL_INPUT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "gzip/parallel/member_input.h"

namespace disc {

struct Input {
  MemberInput* member = nullptr;    // the member's bytes; null: read here
  int fd = -1;
  off_t file_size = 0;
  unsigned char* buffer = nullptr;  // kInputSize bytes
  off_t offset = 0;                 // the file offset of buffer[0]
  size_t size = 0;                  // bytes held

  // The bytes from `at`, at least `want` of them (want <= kLargestWant)
  // unless the file ends (or cannot be read) sooner: their count goes to
  // `*got`.
  const unsigned char* get(off_t at, size_t want, size_t* got);
  // The CRC-32 of the file's bytes [begin, end), read with get(): false
  // where they cannot all be had.
  bool crc_of(off_t begin, off_t end, uint32_t* crc);
};

}  // namespace disc

#endif
