// bzip2's CRC by ISA-L's folding one where the build has it, else eight
// bytes a step from eight tables (a block's output is up to 46 MB, and a
// byte-at-a-time walk costs more than decoding it).
#include "formats/bzip2_crc.h"

#ifdef DISC_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace disc {

#ifdef DISC_HAVE_ISAL

uint32_t bzip2_crc(const unsigned char* data, size_t size) { return crc32_ieee(0, data, size); }

#else

namespace {

struct CrcTables {
  uint32_t t[8][256];
};

// t[0] is the byte-at-a-time table; t[k][b] is b's CRC followed by k zero
// bytes, so that eight bytes fold in at once.
constexpr CrcTables make_tables() {
  CrcTables c{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b << 24;
    for (int i = 0; i < 8; ++i) r = r & 0x80000000u ? (r << 1) ^ 0x04c11db7u : r << 1;
    c.t[0][b] = r;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) c.t[k][b] = (c.t[k - 1][b] << 8) ^ c.t[0][c.t[k - 1][b] >> 24];
  }
  return c;
}

constexpr CrcTables kTables = make_tables();

}  // namespace

uint32_t bzip2_crc(const unsigned char* data, size_t size) {
  const auto& t = kTables.t;
  uint32_t crc = 0xFFFFFFFFu;
  for (; size >= 8; size -= 8, data += 8) {
    const uint32_t hi = crc ^ (uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3]);
    crc = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^ t[3][data[4]] ^
          t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  for (; size > 0; --size, ++data) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *data];
  return ~crc;
}

#endif

}  // namespace disc
