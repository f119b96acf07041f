// One of a bzip2 block's Huffman codes made into tables for decoding:
// the code of each symbol follows from the lengths alone (canonical: by
// length, then by symbol), the first kBzip2LookupBits bits of what is
// read are looked up at once, and the rarer longer codes are found by
// their length's bounds.
#ifndef DISC_FORMATS_BZIP2_HUFFMAN_H
#define DISC_FORMATS_BZIP2_HUFFMAN_H

#include <cstdint>

namespace disc {

constexpr int kBzip2MaxCodeLength = 20;
constexpr int kBzip2MaxSymbols = 258;  // RUNA, RUNB, 255 places of the move-to-front list, end of block
constexpr int kBzip2LookupBits = 10;

struct Bzip2Code {
  // By the next kBzip2LookupBits bits: symbol << 5 | its code's length;
  // 0 where the code is longer, or where no code begins so.
  uint16_t lookup[1 << kBzip2LookupBits];
  // Read as kBzip2MaxCodeLength bits, the high one first: a code of at
  // most length L is below bound[L]; its symbol is
  // symbols[first[L] + (bits >> (20 - L)) - code[L]].
  uint32_t bound[kBzip2MaxCodeLength + 1];
  uint32_t code[kBzip2MaxCodeLength + 1];   // the first code of length L
  uint16_t first[kBzip2MaxCodeLength + 1];  // its place in `symbols`
  uint16_t symbols[kBzip2MaxSymbols];       // by length, then by symbol
};

// The code whose `count` symbols (at most kBzip2MaxSymbols) have the code
// lengths `lengths` (each 1..kBzip2MaxCodeLength) into `code`; false when
// the lengths hold more codes than bits can tell apart.  Fewer is fine:
// what no code begins with decodes as no symbol.
bool build_bzip2_code(const uint8_t* lengths, int count, Bzip2Code* code);

// The symbol whose code begins the 20 bits `bits` (the first the highest),
// its length into `*length`; -1 when no code does.
inline int bzip2_symbol(const Bzip2Code& c, uint32_t bits, int* length) {
  const unsigned hit = c.lookup[bits >> (kBzip2MaxCodeLength - kBzip2LookupBits)];
  if (__builtin_expect(hit != 0, 1)) {
    *length = static_cast<int>(hit & 31);
    return static_cast<int>(hit >> 5);
  }
  for (int l = kBzip2LookupBits + 1; l <= kBzip2MaxCodeLength; ++l) {
    if (bits < c.bound[l]) {
      *length = l;
      return c.symbols[c.first[l] + (bits >> (kBzip2MaxCodeLength - l)) - c.code[l]];
    }
  }
  return -1;
}

}  // namespace disc

#endif
