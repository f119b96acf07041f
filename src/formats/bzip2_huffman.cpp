/*
 * Turns a block's code lengths into canonical decoding tables in two passes: first each length's
 * starting code, limit and place in the sorted symbols, then the direct lookup for codes short
 * enough, which reads what the first pass left.
 */
#include "formats/bzip2_huffman.h"

#include <cstring>

namespace disc {

bool build_bzip2_code(const uint8_t* lengths, int count, Bzip2Code* c) {
  int per_length[kBzip2MaxCodeLength + 1] = {};
  for (int s = 0; s < count; ++s) ++per_length[lengths[s]];
  // Codes of each length in turn, each length's after the shorter ones'
  // (left-aligned to 20 bits, every code of length L below bound[L]).
  uint32_t next = 0;
  int place = 0;
  c->bound[0] = c->code[0] = 0;
  c->first[0] = 0;
  for (int l = 1; l <= kBzip2MaxCodeLength; ++l) {
    next <<= 1;
    c->code[l] = next;
    c->first[l] = static_cast<uint16_t>(place);
    next += static_cast<uint32_t>(per_length[l]);
    // Lengths that overfill the code space stop here: three codes of length 1 make `next` 3, above
    // 2. The lookup fill below relies on this to stay inside its table.
    if (next > (uint32_t(1) << l)) return false;
    c->bound[l] = next << (kBzip2MaxCodeLength - l);
    place += per_length[l];
  }
  int at[kBzip2MaxCodeLength + 1];
  for (int l = 1; l <= kBzip2MaxCodeLength; ++l) at[l] = c->first[l];
  for (int s = 0; s < count; ++s) c->symbols[at[lengths[s]]++] = static_cast<uint16_t>(s);

  std::memset(c->lookup, 0, sizeof c->lookup);
  for (int l = 1; l <= kBzip2LookupBits; ++l) {
    const int spread = 1 << (kBzip2LookupBits - l);
    for (int k = 0; k < per_length[l]; ++k) {
      // A short code owns every index that begins with it: code 2 of length 2 fills entries 512 to
      // 767.
      const uint32_t from = (c->code[l] + uint32_t(k)) << (kBzip2LookupBits - l);
      const uint16_t hit = static_cast<uint16_t>(c->symbols[c->first[l] + k] << 5 | l);
      for (int j = 0; j < spread; ++j) c->lookup[from + uint32_t(j)] = hit;
    }
  }
  return true;
}

}  // namespace disc
