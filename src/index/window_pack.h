// A checkpoint's window kept small: deflated at a fast level, as raw
// deflate data (no header: the index's CRC-32 guards it).
#ifndef DISC_INDEX_WINDOW_PACK_H
#define DISC_INDEX_WINDOW_PACK_H

#include <cstddef>
#include <string>

namespace disc {

// `size` bytes at `data` (at most kWindowSize), deflated (by ISA-L where
// the build has it, else by zlib).  False only when memory is short.
bool pack_window(const unsigned char* data, size_t size, std::string* packed);

// Inflates `packed` into `out`, which has room for kWindowSize bytes.
// True only when it is whole deflate data that gives exactly `size` bytes
// and ends exactly at its last byte; any other bytes give false and write
// nothing past out + kWindowSize.
bool unpack_window(const char* packed, size_t packed_size, size_t size, unsigned char* out);

}  // namespace disc

#endif
