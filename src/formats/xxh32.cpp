/*
 * Computes the 32-bit xxHash of a whole buffer in one call: four lanes take 16-byte stripes and
 * fold into one word, then the tail and a final mix go in.
 */
#include "formats/xxh32.h"

namespace disc {
namespace {

constexpr uint32_t kPrime1 = 2654435761u, kPrime2 = 2246822519u, kPrime3 = 3266489917u, kPrime4 = 668265263u,
                   kPrime5 = 374761393u;

uint32_t rotl(uint32_t x, int r) { return x << r | x >> (32 - r); }
// Built byte by byte, so unaligned input and any host byte order give the same word.
uint32_t le32(const unsigned char* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t round(uint32_t lane, uint32_t word) { return rotl(lane + word * kPrime2, 13) * kPrime1; }

}  // namespace

uint32_t xxh32(const unsigned char* data, size_t size, uint32_t seed) {
  const unsigned char* p = data;
  const unsigned char* const end = data + size;
  uint32_t h;
  if (size >= 16) {
    uint32_t v1 = seed + kPrime1 + kPrime2, v2 = seed + kPrime2, v3 = seed, v4 = seed - kPrime1;
    for (; end - p >= 16; p += 16) {
      v1 = round(v1, le32(p));
      v2 = round(v2, le32(p + 4));
      v3 = round(v3, le32(p + 8));
      v4 = round(v4, le32(p + 12));
    }
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
  } else {
    h = seed + kPrime5;
  }
  h += static_cast<uint32_t>(size);
  // At most 15 bytes are left: of 23, one stripe takes 16, this loop 4, the next 3.
  for (; end - p >= 4; p += 4) h = rotl(h + le32(p) * kPrime3, 17) * kPrime4;
  for (; p < end; ++p) h = rotl(h + *p * kPrime5, 11) * kPrime1;
  // Multiplying carries bits only upward; the shifts bring high bits back down.
  h ^= h >> 15;
  h *= kPrime2;
  h ^= h >> 13;
  h *= kPrime3;
  h ^= h >> 16;
  return h;
}

}  // namespace disc
