// A block's header, its map of the bytes used, its Huffman codes and the
// selectors that say which code each 50 symbols use, then its symbols:
// move-to-front places, and runs of the front byte in RUNA and RUNB (a
// count in base 2 whose digits are 1 and 2).  Each check libbz2 makes, we
// make, and decline where it would fail; what we decline, it judges.
#include "formats/bzip2_decode.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "formats/bzip2_blocks.h"
#include "formats/bzip2_crc.h"
#include "formats/bzip2_huffman.h"

namespace disc {
namespace {

constexpr int kMinGroups = 2, kMaxGroups = 6;
constexpr int kMaxSelectors = 18002;  // more may be written; libbz2 reads and drops them
constexpr int kGroupSymbols = 50;
constexpr int kRunB = 1;  // and RUNA 0
// libbz2 fails a run of more RUNA and RUNB than this (a count beyond any
// block's size).
constexpr uint32_t kRunWeightLimit = uint32_t(2) << 20;

// The block's bits from the high bit of each byte, up to 64 at hand; bytes
// past the data read as zero (a block that takes them ends past its range,
// which the caller's check of the end finds).
class BitReader {
 public:
  BitReader(const unsigned char* data, size_t size, uint64_t bit) : data_(data), size_(size), at_(bit / 8) {
    refill();
    take(static_cast<int>(bit % 8));
  }

  // At least 56 bits at hand.
  void refill() {
    if (__builtin_expect(at_ + 8 <= size_, 1)) {
      uint64_t word;
      std::memcpy(&word, data_ + at_, 8);
      bits_ |= __builtin_bswap64(word) >> count_;
      at_ += static_cast<size_t>(63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    for (; count_ <= 56; count_ += 8, ++at_) bits_ |= uint64_t(at_ < size_ ? data_[at_] : 0) << (56 - count_);
  }
  // The next 32 bits, unread; at least 20 of them at hand.
  uint32_t peek32() const { return static_cast<uint32_t>(bits_ >> 32); }
  void take(int n) {
    bits_ <<= n;
    count_ -= n;
  }
  // The next n bits (up to 32) read.
  uint32_t get(int n) {
    if (count_ < n) refill();
    const uint32_t v = static_cast<uint32_t>(bits_ >> (64 - n));
    take(n);
    return v;
  }
  uint64_t position() const { return uint64_t(at_) * 8 - uint64_t(count_); }

 private:
  const unsigned char* data_;
  size_t size_;
  size_t at_;  // the next byte to bring in
  uint64_t bits_ = 0;  // from the high bit
  int count_ = 0;
};

// The byte at `place` of the move-to-front list taken to its front.  Most
// places are small: one 16-byte shift and blend, where a call of memmove
// for a few bytes would cost more than the rest of the symbol.
inline unsigned char to_front(unsigned char* list, int place) {
  const unsigned char c = list[place];
#ifdef __SSE2__
  if (place < 16) {
    const __m128i was = _mm_loadu_si128(reinterpret_cast<const __m128i*>(list));
    const __m128i moved = _mm_or_si128(_mm_slli_si128(was, 1), _mm_cvtsi32_si128(c));
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i up_to = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(place + 1)), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(list),
                     _mm_or_si128(_mm_and_si128(up_to, moved), _mm_andnot_si128(up_to, was)));
    return c;
  }
#endif
  std::memmove(list + 1, list, static_cast<size_t>(place));
  list[0] = c;
  return c;
}

struct Tables {
  Bzip2Code codes[kMaxGroups];
  uint8_t selectors[kMaxSelectors];
};

// Up to the symbols: the byte values used (into `used`, their count the
// return value), the codes, the selectors (`*selectors` of them).  0 when
// libbz2 would fail, or for codes we leave to it.
int read_tables(BitReader& in, unsigned char* used, Tables& t, int* selectors) {
  uint32_t ranges = in.get(16);
  int n_used = 0;
  for (int range = 0; range < 16; ++range) {
    if (!(ranges & (0x8000u >> range))) continue;
    const uint32_t bytes = in.get(16);
    for (int b = 0; b < 16; ++b) {
      if (bytes & (0x8000u >> b)) used[n_used++] = static_cast<unsigned char>(range * 16 + b);
    }
  }
  if (n_used == 0) return 0;
  const int symbols = n_used + 2;

  const int groups = static_cast<int>(in.get(3));
  if (groups < kMinGroups || groups > kMaxGroups) return 0;
  int count = static_cast<int>(in.get(15));
  if (count < 1) return 0;
  // Each selector is a place in a move-to-front list of the groups, in
  // unary.
  uint8_t order[kMaxGroups];
  for (int g = 0; g < groups; ++g) order[g] = static_cast<uint8_t>(g);
  for (int i = 0; i < count; ++i) {
    int place = 0;
    while (in.get(1)) {
      if (++place >= groups) return 0;
    }
    if (i >= kMaxSelectors) continue;
    const uint8_t g = order[place];
    std::memmove(order + 1, order, static_cast<size_t>(place));
    order[0] = g;
    t.selectors[i] = g;
  }
  *selectors = count < kMaxSelectors ? count : kMaxSelectors;

  // Each code's lengths: a start, then for each symbol changes of one
  // (10 longer, 11 shorter) up to a 0; every length on the way 1..20.
  uint8_t lengths[kBzip2MaxSymbols];
  for (int g = 0; g < groups; ++g) {
    int length = static_cast<int>(in.get(5));
    for (int s = 0; s < symbols; ++s) {
      for (;;) {
        if (length < 1 || length > kBzip2MaxCodeLength) return 0;
        if (!in.get(1)) break;
        length += in.get(1) ? -1 : 1;
      }
      lengths[s] = static_cast<uint8_t>(length);
    }
    // Lengths that claim more codes than there are: libbz2 decodes some
    // way of its own; we leave those to it.
    if (!build_bzip2_code(lengths, symbols, &t.codes[g])) return 0;
  }
  return n_used;
}

// The symbols into `last` (up to `most` bytes), their count into `*n`
// and each byte's into `counts`; false where libbz2 would fail.
bool read_symbols(BitReader& in, const unsigned char* used, int n_used, const Tables& t, int selectors,
                  unsigned char* last, uint32_t most, uint32_t* n, uint32_t* counts) {
  const int end_of_block = n_used + 1;
  unsigned char front[256] = {};  // the move-to-front list of byte values
  std::memcpy(front, used, static_cast<size_t>(n_used));
  uint32_t filled = 0;
  uint32_t run = 0, weight = 1;  // a run's count so far, and its next digit's weight
  for (int group = 0;; ++group) {
    if (group == selectors) return false;
    const Bzip2Code& code = t.codes[t.selectors[group]];
    for (int k = 0; k < kGroupSymbols; ++k) {
      in.refill();
      int length;
      const int symbol = bzip2_symbol(code, in.peek32() >> (32 - kBzip2MaxCodeLength), &length);
      if (symbol < 0) return false;
      in.take(length);
      if (symbol <= kRunB) {
        if (weight >= kRunWeightLimit) return false;
        run += weight << symbol;  // RUNA adds the weight, RUNB twice it
        weight <<= 1;
        continue;
      }
      if (weight > 1) {
        if (run > most - filled) return false;
        std::memset(last + filled, front[0], run);
        counts[front[0]] += run;
        filled += run;
        run = 0, weight = 1;
      }
      if (symbol == end_of_block) {
        *n = filled;
        return true;
      }
      if (filled == most) return false;
      const unsigned char c = to_front(front, symbol - 1);
      last[filled++] = c;
      ++counts[c];
    }
  }
}

}  // namespace

bool decode_bzip2_block_fast(const unsigned char* data, size_t size, uint64_t start, uint64_t end, int level,
                             Bzip2DecodeBuffers& buffers, UnitBuffer& output) {
  if (level < 1 || level > 9 || end > uint64_t(size) * 8 || end < start) return false;
  const uint32_t most = uint32_t(level) * 100000;
  if (!buffers.tables.reserve(sizeof(Tables)) || !buffers.last.reserve(most)) return false;
  Tables& tables = *reinterpret_cast<Tables*>(buffers.tables.data());

  BitReader in(data, size, start);
  const uint64_t magic = uint64_t(in.get(24)) << 24 | in.get(24);
  if (magic != kBzip2BlockMagic) return false;
  const uint32_t stored_crc = in.get(32);
  if (in.get(1)) return false;  // randomised: an old encoder's, left to libbz2
  const uint32_t origin = in.get(24);
  unsigned char used[256];
  int selectors = 0;
  const int n_used = read_tables(in, used, tables, &selectors);
  if (n_used == 0) return false;
  uint32_t n = 0, counts[256] = {};
  if (!read_symbols(in, used, n_used, tables, selectors, buffers.last.data(), most, &n, counts)) return false;
  if (in.position() != end || origin >= n) return false;
  return unsort_bzip2_block(buffers.last.data(), n, counts, origin, bzip2_block_output_bound(level), buffers.unsort,
                            output) &&
         bzip2_crc(output.data(), output.size()) == stored_crc;
}

}  // namespace disc
