#include "gzip/parallel/crc_before.h"

#include <array>

namespace disc {
namespace {

// The reflected CRC-32 table, and for each top byte of an entry the entry's
// index: the top bytes are all different, which is what makes a step of
// the CRC-32 undoable.
struct Tables {
  std::array<uint32_t, 256> entry{};
  std::array<unsigned char, 256> index_of_top{};
  Tables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      entry[n] = c;
      index_of_top[c >> 24] = static_cast<unsigned char>(n);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

// A step forwards is c' = entry[(c ^ byte) & 0xff] ^ (c >> 8): c >> 8 has
// no top byte, so c''s top byte names the entry, and with it c.
uint32_t crc32_before(uint32_t crc, const unsigned char* data, size_t size) {
  const Tables& t = tables();
  uint32_t c = ~crc;
  while (size) {
    const unsigned char byte = data[--size];
    const unsigned index = t.index_of_top[c >> 24];
    c = ((c ^ t.entry[index]) << 8) | ((index ^ byte) & 0xff);
  }
  return ~c;
}

}  // namespace disc
