// The CRC bzip2 keeps of each block's bytes: CRC-32 with the polynomial
// 0x04c11db7 taken from the high bit down (not gzip's reflected one),
// starting from all ones and inverted at the end.
#ifndef DISC_FORMATS_BZIP2_CRC_H
#define DISC_FORMATS_BZIP2_CRC_H

#include <cstddef>
#include <cstdint>

namespace disc {

// The CRC of `size` bytes at `data`, as a block's header stores it.
uint32_t bzip2_crc(const unsigned char* data, size_t size);

}  // namespace disc

#endif
