// The gzip reading loop's input, as zlib's gz_load and gz_avail keep it:
// the file's bytes, read 128 KiB at a time into a buffer that decoding
// takes them from.  A read interrupted by a signal is read again: a signal
// is no fault of the data.
#ifndef DISC_GZ_INPUT_H
#define DISC_GZ_INPUT_H

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/tuning.h"

namespace disc {

// Reads up to `length` bytes at `offset`, as many as the file gives, into
// `buffer`; how many, or -1 with errno set.
ssize_t pread_fully(int fd, void* buffer, size_t length, off_t offset);

struct GzInput {
  GzInput() = default;
  GzInput(const GzInput&) = delete;
  GzInput& operator=(const GzInput&) = delete;
  ~GzInput() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }

  // Reads up to `length` bytes into `buffer`, as many as the file gives
  // (zlib's gz_load), setting eof when the file has no more; 0, or the
  // errno of a failed read (the bytes read before it are in *got).
  int load(unsigned char* buffer, size_t length, size_t* got);
  // Moves the unused input to the buffer's start and fills the rest from
  // the file, unless it has ended (zlib's gz_avail); 0 or an errno.
  int top_up();
  // The input goes on at `offset` of the file, nothing held; 0 or an errno.
  int seek(off_t offset);
  // The file offset of the next byte not yet used.
  off_t next_byte() const { return file_pos - static_cast<off_t>(avail_in); }

  int fd = -1;                                    // the file, owned
  alignas(4096) unsigned char in[kGzInputSize];   // page-aligned: reads into it are faster
  unsigned char* next_in = in;                    // unused input starts here
  size_t avail_in = 0;                            // ... and is this long
  bool eof = false;                               // the file has no more bytes
  off_t file_pos = 0;                             // offset of the next read from the file
  bool time_reads = false;                        // reads are timed:
  uint64_t read_ns = 0;                           // ... how long they waited for the file
  uint64_t read_bytes = 0;                        // ... for how many bytes
};

}  // namespace disc

#endif
