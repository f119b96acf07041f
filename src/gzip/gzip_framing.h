// The framing of a gzip member around its deflate data: the magic bytes
// that begin it, the header's flags, and the trailer's CRC-32 and length
// (little-endian, the length modulo 2^32).
#ifndef DISC_GZIP_FRAMING_H
#define DISC_GZIP_FRAMING_H

#include <cstddef>
#include <cstdint>

namespace disc {

constexpr unsigned char kGzipId1 = 0x1f, kGzipId2 = 0x8b;  // the magic bytes
// Header flags (FLG).
constexpr unsigned kFlagHeaderCrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr unsigned kFlagsReserved = 0xe0;
constexpr size_t kTrailerSize = 8;  // CRC-32, then ISIZE

// Whether the two bytes at `p` are the magic bytes that begin a member.
inline bool is_gzip_magic(const unsigned char* p) { return p[0] == kGzipId1 && p[1] == kGzipId2; }

// The 32-bit little-endian number at `p`.
inline uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The trailer's fields, read from its kTrailerSize bytes at `p`.
inline uint32_t trailer_crc_field(const unsigned char* p) { return le32(p); }
inline uint32_t trailer_length_field(const unsigned char* p) { return le32(p + 4); }

}  // namespace disc

#endif
