// The CRC-32 of gzip (and of zlib's crc32), by ISA-L's fast one where the
// build has it: the same values either way, so that what one build
// stores another may check.
#ifndef DISC_CRC32_H
#define DISC_CRC32_H

#include <cstddef>
#include <cstdint>

#include <zlib.h>
#ifdef DISC_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace disc {

// `crc` (0 at the start) continued over `size` bytes at `data`.
inline uint32_t crc32_of(uint32_t crc, const void* data, size_t size) {
#ifdef DISC_HAVE_ISAL
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
#else
  return static_cast<uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), size));
#endif
}

// The CRC-32 of two runs of bytes one after the other, from `first`'s and
// `second`'s (of `second_size` bytes) each taken from 0.
inline uint32_t crc32_joined(uint32_t first, uint32_t second, uint64_t second_size) {
  return static_cast<uint32_t>(crc32_combine64(first, second, static_cast<z_off64_t>(second_size)));
}

}  // namespace disc

#endif
