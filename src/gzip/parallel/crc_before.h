// Going back over a CRC-32: from the CRC-32 of some data followed by more
// bytes, the CRC-32 of the data alone.  The parallel decoder keeps the
// member's CRC-32 by whole chunks, each worked out by its worker, and
// needs the CRC-32 at a fill's start only when decoding in order takes
// over: it goes back over the few bytes held after it.
#ifndef DISC_PARALLEL_CRC_BEFORE_H
#define DISC_PARALLEL_CRC_BEFORE_H

#include <cstddef>
#include <cstdint>

namespace disc {

// The CRC-32 (gzip's, as zlib's crc32) of the bytes before `data`, given
// `crc`, the CRC-32 of those bytes followed by `data`'s `size` bytes.
uint32_t crc32_before(uint32_t crc, const unsigned char* data, size_t size);

}  // namespace disc

#endif
