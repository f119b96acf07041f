// The 32-bit xxHash that lz4 frames check their headers, blocks and
// content by.
#ifndef DISC_FORMATS_XXH32_H
#define DISC_FORMATS_XXH32_H

#include <cstddef>
#include <cstdint>

namespace disc {

// The hash of `size` bytes at `data`, from `seed`.
uint32_t xxh32(const unsigned char* data, size_t size, uint32_t seed);

}  // namespace disc

#endif
