#include "deflate/block_finder.h"

#include <array>
#include <cstring>
#include <utility>

// The search looks at 64 places at a time, in three steps, each far rarer
// than the one before:
//  1. For all 64 places at once, with word-wide bit operations: BTYPE 10
//     (dynamic) with HLIT and HDIST at most 29, HCLEN not 0 and an even
//     number of code-length lengths 7 (about one place in ten passes);
//     and stored headers, whose LEN and NLEN are compared for eight byte
//     boundaries at once.
//  2. For each dynamic place left: the code-length code's lengths summed
//     as Kraft fractions by a table, four lengths at a time; only an
//     exactly complete code goes on (about one place in a thousand).
//  3. Unless it has no code for any length 1 to 8, the code-length code
//     built as a 7-bit decoding table and the literal/length and distance
//     lengths decoded with it; a code that becomes over-subscribed stops
//     it a symbol later, a run that overshoots at once.
namespace disc {
namespace {

constexpr int kMaxCodeBits = 15;
constexpr unsigned kCodeLengthBits = 7;  // the code-length code's longest code

// 8 bytes of `data` from `byte`, in deflate's bit order (zeros past the end).
uint64_t load(const unsigned char* data, size_t size, size_t byte) {
  uint64_t word = 0;
  if (byte + 8 <= size) {
    std::memcpy(&word, data + byte, 8);
  } else {
    for (size_t i = 0; byte + i < size; ++i) word |= static_cast<uint64_t>(data[byte + i]) << (8 * i);
  }
  return word;
}

// At least 57 bits of the data from bit `at` (zeros past the end).
uint64_t peek(const unsigned char* data, size_t size, uint64_t at) {
  return load(data, size, static_cast<size_t>(at >> 3)) >> (at & 7);
}

// Bits `offset` to `offset` + 63 of the bits in `words`, for a constant
// offset: two plain shifts (a double-width shift instruction is slower
// on some processors).
template <unsigned offset>
uint64_t bits_at(const uint64_t* words) {
  if constexpr (offset % 64 == 0) {
    return words[offset / 64];
  } else {
    return words[offset / 64] >> (offset % 64) | words[offset / 64 + 1] << (64 - offset % 64);
  }
}

// The Kraft sum of four 3-bit code-length lengths, in 128ths (a length
// L adds 2^(7-L); 0 adds nothing), at most 255: a sum over 128 is
// rejected whatever follows, as sums only grow.
constexpr std::array<unsigned char, 4096> kQuadKraft = [] {
  std::array<unsigned char, 4096> table{};
  for (unsigned bits = 0; bits < 4096; ++bits) {
    unsigned sum = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned len = (bits >> (3 * i)) & 7;
      if (len) sum += 1u << (7 - len);
    }
    table[bits] = static_cast<unsigned char>(sum < 255 ? sum : 255);
  }
  return table;
}();

// The bits of HCLEN + 4 code-length lengths, by HCLEN.
constexpr std::array<uint64_t, 16> kLengthsMask = [] {
  std::array<uint64_t, 16> masks{};
  for (unsigned hclen = 0; hclen < 16; ++hclen) masks[hclen] = (uint64_t{1} << (3 * (hclen + 4))) - 1;
  return masks;
}();

// The code-length lengths of the literal/length lengths 1 to 8, as sent
// (in the order 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2,
// 14, 1, 15): the 5th, 6th, 8th, 10th, ... 18th.
constexpr uint64_t kShortLengthFields = [] {
  uint64_t fields = 0;
  for (const unsigned i : {4, 5, 7, 9, 11, 13, 15, 17}) fields |= uint64_t{7} << (3 * i);
  return fields;
}();

// Whether a header whose bits from HCLEN on are `bits` (HCLEN in the low
// 4, then the code-length code's lengths) has a complete code-length
// code: its HCLEN + 4 lengths' Kraft sum exactly 1.
bool complete_code_length_code(uint64_t bits) {
  const uint64_t lengths = (bits >> 4) & kLengthsMask[bits & 15];
  const unsigned sum = kQuadKraft[lengths & 4095] + kQuadKraft[(lengths >> 12) & 4095] +
                       kQuadKraft[(lengths >> 24) & 4095] + kQuadKraft[(lengths >> 36) & 4095] +
                       kQuadKraft[lengths >> 48];
  return sum == 1u << kCodeLengthBits;
}

// Each 7-bit value with its bits in reverse order.
constexpr std::array<unsigned char, 128> kReversed7 = [] {
  std::array<unsigned char, 128> table{};
  for (unsigned v = 0; v < 128; ++v)
    for (unsigned b = 0; b < 7; ++b) table[v] |= static_cast<unsigned char>(((v >> b) & 1) << (6 - b));
  return table;
}();

// A length's Kraft fraction in 2^-15ths (a length L adds 2^(15-L)); 0
// adds nothing.
constexpr std::array<uint32_t, 16> kWeight = [] {
  std::array<uint32_t, 16> weights{};
  for (unsigned len = 1; len < 16; ++len) weights[len] = 1u << (kMaxCodeBits - len);
  return weights;
}();
constexpr uint32_t kComplete = 1u << kMaxCodeBits;  // a Kraft sum of 1, in 2^-15ths

// What one code-length symbol does, packed for the decoding table:
// bits 0-3 the bits it takes with its extra bits, 4-7 its code's length,
// 8-15 the mask of its extra bits, 16-23 the repeat count without them,
// bit 24 set when it repeats the previous length; bits 32-63 the Kraft
// fraction of the length it gives otherwise.  0-15 give that length
// once; 16 the previous 3-6 times (2 extra bits); 17 zero 3-10 times
// (3); 18 zero 11-138 times (7).
constexpr uint64_t kCopyFlag = uint64_t{1} << 24;
constexpr uint64_t code_length_entry(unsigned symbol, unsigned len) {
  const unsigned extra = symbol < 16 ? 0 : symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
  const unsigned base = symbol < 16 ? 1 : symbol == 18 ? 11 : 3;
  const uint64_t weight = symbol < 16 ? kWeight[symbol] : 0;
  return (len + extra) | len << 4 | ((1u << extra) - 1) << 8 | base << 16 | (symbol == 16 ? kCopyFlag : 0) | weight << 32;
}

// code_length_entry() for each symbol and length.
constexpr auto kCodeLengthEntry = [] {
  std::array<std::array<uint64_t, kCodeLengthBits + 1>, 19> entries{};
  for (unsigned symbol = 0; symbol < 19; ++symbol)
    for (unsigned len = 0; len <= kCodeLengthBits; ++len) entries[symbol][len] = code_length_entry(symbol, len);
  return entries;
}();

// Doubles a decoding table of 2^width entries: its entries copied after
// it (sizes the compiler knows, so that no library call is made).
template <unsigned width = 0>
void double_table(uint64_t* table, unsigned wide) {
  if constexpr (width < kCodeLengthBits) {
    if (wide != width) return double_table<width + 1>(table, wide);
    std::memcpy(table + (1u << width), table, sizeof(uint64_t) << width);
  }
}

// A decoding table for the code-length code (complete, lengths in
// `lengths`), for the next 7 bits.  Deflate sends codes from their top
// bit, so a code of length L is found at its L bits reversed, and again
// at every index with those low bits.  The codes are put in by length,
// shortest first, into a table as wide as the length so far, which is
// doubled (copied onto its upper half) before each longer length: 19
// entries written and 127 copied, where writing each of the 128 entries
// on its own costs a branch for every one.
void build_code_length_table(const unsigned char lengths[19], uint64_t table[1 << kCodeLengthBits]) {
  // Counts and places kept a byte for each length in one word, so that
  // no count waits for the one stored before it.  Byte L of `count`: the
  // symbols with length L.
  uint64_t count = 0;
  for (unsigned symbol = 0; symbol < 19; ++symbol) count += uint64_t{1} << (8 * lengths[symbol]);
  // The symbols in canonical order: by length, then symbol; those
  // without a code after all the others.  Byte L of `place`: where the
  // next symbol of length L goes.
  const unsigned coded = 19 - (count & 0xff);
  uint64_t place = ((count & ~uint64_t{0xff}) * 0x0101010101010101u) << 8 | coded;
  uint64_t sorted[19];
  for (unsigned symbol = 0; symbol < 19; ++symbol) {
    const unsigned shift = 8 * lengths[symbol];
    sorted[(place >> shift) & 0xff] = kCodeLengthEntry[symbol][lengths[symbol]];
    place += uint64_t{1} << shift;
  }
  unsigned code = 0, width = 0;  // the next canonical code; the table holds 2^width entries
  table[0] = 0;
  for (unsigned i = 0; i < coded; ++i) {
    const unsigned len = (sorted[i] >> 4) & 15;
    for (; width < len; ++width, code <<= 1) double_table(table, width);
    table[kReversed7[code << (kCodeLengthBits - len)]] = sorted[i];
    ++code;
  }
  for (; width < kCodeLengthBits; ++width) double_table(table, width);
}

// The longest dynamic header, in bytes: 17 bits, 19 code-length lengths,
// then 316 lengths of at most 14 bits each.
constexpr size_t kMaxHeaderBytes = (17 + 19 * 3 + 316 * 14 + 7) / 8;

// The bits of a header far from the end of the data: a bit buffer,
// refilled with whole bytes (a byte partly put in is put in again, the
// same bits, by the next refill).
struct BufferedBits {
  const unsigned char* next;  // the first byte not in `buffer`
  uint64_t buffer;
  unsigned available;  // bits in `buffer`

  BufferedBits(const unsigned char* data, uint64_t bit) : next(data + (bit >> 3) + 7) {
    std::memcpy(&buffer, data + (bit >> 3), 8);
    buffer >>= bit & 7;
    available = 56 - (bit & 7);
  }
  // At least 56 bits in the buffer: four symbols of at most 14 bits.
  void refill() {
    uint64_t word;
    std::memcpy(&word, next, 8);
    buffer |= word << available;
    next += (63 - available) >> 3;
    available |= 56;
  }
  uint64_t ahead() const { return buffer; }
  bool skip(unsigned bits) {
    buffer >>= bits;
    available -= bits;
    return true;
  }
};

// The bits of a header near the end: each symbol's bits read on their
// own, and refused where they run past the end.
struct CheckedBits {
  const unsigned char* data;
  size_t size;
  uint64_t bit;

  void refill() {}
  uint64_t ahead() const { return peek(data, size, bit); }
  bool skip(unsigned bits) {
    if (static_cast<uint64_t>(size) * 8 - bit < bits) return false;
    bit += bits;
    return true;
  }
};

// zlib's rules for a code of Kraft sum `sum` (in 2^-15ths) whose
// lengths' fractions OR to `fractions`: complete, or one symbol of
// length 1 (a half that all its fractions make: only one of them).
bool valid_code(uint32_t sum, uint32_t fractions) { return sum == kComplete || (sum == kComplete / 2 && fractions == kComplete / 2); }

// The literal/length lengths (`nlen` of them) and then the distance
// lengths (`total` in all) read with the code-length code's `table` (of
// a complete code: every entry takes some bits),
// as one sequence (a run may cross from one code into the other), each
// code's Kraft sum kept: whether both codes are valid by zlib's rules
// and the end-of-block symbol has a code.  An over-subscribed sum stops
// the reading one symbol later.
template <class Bits>
bool code_lengths_valid(Bits bits, const uint64_t* table, unsigned nlen, unsigned total) {
  constexpr uint32_t kNoPrevious = 1u << 16;  // over any sum: a copy before any length is refused
  unsigned read = 0;
  uint32_t previous = kNoPrevious;  // the fraction of the last length read
  uint32_t sum = 0, fractions = 0, end_of_block = 0;
  // One run of lengths: `weight` the fraction of the length it gives.
  const auto next_run = [&](unsigned* repeat, uint32_t* weight) {
    const uint64_t ahead = bits.ahead();
    const uint64_t entry = table[ahead & ((1u << kCodeLengthBits) - 1)];
    *repeat = ((entry >> 16) & 0xff) + ((ahead >> ((entry >> 4) & 15)) & ((entry >> 8) & 0xff));
    *weight = entry & kCopyFlag ? previous : static_cast<uint32_t>(entry >> 32);
    return read + *repeat <= total && bits.skip(entry & 15);
  };
  while (read < nlen) {
    bits.refill();
    for (int k = 0; k < 4 && read < nlen; ++k) {
      unsigned repeat;
      uint32_t weight;
      if (sum > kComplete || !next_run(&repeat, &weight)) return false;
      if (256 - read < repeat) end_of_block = weight;  // unsigned: read <= 256 < read + repeat
      sum += repeat * weight;
      fractions |= weight;
      previous = weight;
      read += repeat;
    }
  }
  // The last run may go on into the distance lengths.
  const uint32_t over = (read - nlen) * previous;
  if (!valid_code(sum - over, fractions) || !end_of_block) return false;
  sum = over;
  fractions = over ? previous : 0;
  while (read < total) {
    bits.refill();
    for (int k = 0; k < 4 && read < total; ++k) {
      unsigned repeat;
      uint32_t weight;
      if (sum > kComplete || !next_run(&repeat, &weight)) return false;
      sum += repeat * weight;
      fractions |= weight;
      previous = weight;
      read += repeat;
    }
  }
  // A distance code may also have no symbol at all.
  return valid_code(sum, fractions) || sum == 0;
}

// The full test of a dynamic header at `at` whose code-length code is
// complete: the literal/length and distance code lengths decoded, both
// codes valid by zlib's rules, an end-of-block code present, nothing past
// the end.
bool dynamic_header_at(const unsigned char* data, size_t size, uint64_t at) {
  static const unsigned char kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const uint64_t end = static_cast<uint64_t>(size) * 8;
  const uint64_t head = peek(data, size, at);
  const unsigned hlit = (head >> 3) & 31, hdist = (head >> 8) & 31, hclen = ((head >> 13) & 15) + 4;
  if (end - at < 17 + 3 * hclen) return false;
  const uint64_t packed = peek(data, size, at + 17) & kLengthsMask[hclen - 4];
  // Without a code for some length 1 to 8, the literal/length code's
  // Kraft sum is at most 286 * 2^-9: never complete (about one such
  // header in ten, and ones that would be read to their end).
  if (!(packed & kShortLengthFields)) return false;
  unsigned char cl_lengths[19] = {};
  for (unsigned i = 0; i < 19; ++i) cl_lengths[kOrder[i]] = (packed >> (3 * i)) & 7;  // 0 past HCLEN + 4
  uint64_t table[1 << kCodeLengthBits];
  build_code_length_table(cl_lengths, table);
  const uint64_t bit = at + 17 + 3 * hclen;
  const unsigned nlen = hlit + 257, total = nlen + hdist + 1;
  if ((at >> 3) + kMaxHeaderBytes + 8 <= size) return code_lengths_valid(BufferedBits(data, bit), table, nlen, total);
  return code_lengths_valid(CheckedBits{data, size, bit}, table, nlen, total);
}

bool stored_header_at(const unsigned char* data, size_t size, uint64_t at) {
  const uint64_t padding_end = (at + 3 + 7) & ~uint64_t{7};
  const size_t byte = static_cast<size_t>(padding_end >> 3);
  if (byte + 4 > size) return false;
  const unsigned len = data[byte] | (data[byte + 1] << 8);
  const unsigned nlen = data[byte + 2] | (data[byte + 3] << 8);
  if ((len ^ nlen) != 0xffff) return false;
  for (uint64_t bit = at + 1; bit < padding_end; ++bit)
    if ((data[bit >> 3] >> (bit & 7)) & 1) return false;
  return true;
}

// The 64 places from bit `base` (a multiple of 64) and the bits after
// them, as four words: bits base to base + 255 (zeros past the end).
struct Window {
  uint64_t base;
  uint64_t word[4];

  Window(const unsigned char* data, size_t size, uint64_t first_bit) : base(first_bit) {
    for (size_t i = 0; i < 4; ++i) word[i] = load(data, size, static_cast<size_t>(first_bit >> 3) + 8 * i);
  }
  // The next 64 places.
  void advance(const unsigned char* data, size_t size) {
    base += 64;
    word[0] = word[1];
    word[1] = word[2];
    word[2] = word[3];
    word[3] = load(data, size, static_cast<size_t>(base >> 3) + 24);
  }
};

// Of the window's places, those where a stored header stands.  A stored
// header's LEN and NLEN sit at the first byte boundary at least 3 bits
// after it, so the places have theirs at bytes base/8 + 1 to base/8 + 9.
// LEN and NLEN are compared for the first eight of these at once (a byte
// of LEN ^ NLEN that is 0xff, and the byte after it); only where they
// agree (rarely) are the places before the boundary looked at.
uint64_t stored_places(const unsigned char* data, size_t size, const Window& window) {
  // Byte j of `agree` is zero where bytes 1 + j to 4 + j may be LEN and
  // NLEN (j < 8); `ninth` is 0xffff where bytes 9 to 12 may be.  Far
  // from the end, read straight from the data at those bytes (a shift
  // of the window's words by a constant costs more).
  uint64_t agree;
  unsigned ninth;
  const size_t first = static_cast<size_t>(window.base >> 3) + 1;
  if (first + 16 <= size) {
    uint64_t at[4];
    std::memcpy(at, data + first, 8);
    std::memcpy(at + 1, data + first + 1, 8);
    std::memcpy(at + 2, data + first + 2, 8);
    std::memcpy(at + 3, data + first + 3, 8);
    agree = ~((at[0] ^ at[2]) & (at[1] ^ at[3]));
    ninth = (data[first + 8] | data[first + 9] << 8) ^ (data[first + 10] | data[first + 11] << 8);
  } else {
    const uint64_t* words = window.word;
    agree = ~((bits_at<8>(words) ^ bits_at<24>(words)) & (bits_at<16>(words) ^ bits_at<32>(words)));
    ninth = static_cast<unsigned>(bits_at<72>(words) ^ bits_at<88>(words)) & 0xffff;
  }
  const uint64_t zero_byte = (agree - 0x0101010101010101u) & ~agree & 0x8080808080808080u;
  if (!zero_byte && ninth != 0xffff) return 0;
  uint64_t places = 0;
  for (size_t byte = first; byte <= first + 8; ++byte) {
    // The places whose padding ends at this byte: 10 to 3 bits before it.
    for (uint64_t at = byte * 8 < 10 ? 0 : byte * 8 - 10; at <= byte * 8 - 3; ++at)
      if (at >= window.base && at < window.base + 64 && stored_header_at(data, size, at))
        places |= uint64_t{1} << (at - window.base);
  }
  return places;
}

// Of the window's places, those where BTYPE is 10 and HLIT and HDIST are
// at most 29 (not 11110 or 11111: their four top bits not all set).
// Bit j of `ones4[m]`: the bits 64m + j to 64m + j + 3 all set.
uint64_t dynamic_places(const Window& window) {
  const uint64_t* words = window.word;
  const uint64_t ones2[3] = {words[0] & bits_at<1>(words), words[1] & bits_at<65>(words), words[2] & bits_at<129>(words)};
  const uint64_t ones4[2] = {ones2[0] & bits_at<2>(ones2), ones2[1] & bits_at<66>(ones2)};
  return ~bits_at<1>(words) & bits_at<2>(words) & ~bits_at<4>(ones4) & ~bits_at<9>(ones4);
}

// Of the window's places, those whose code-length code has an even
// number of lengths 7: the others' Kraft sums are odd (in 128ths), never
// exactly 1.  Half the places end here, for a few word operations each;
// and those with HCLEN 0.
// Bit j of `ones3` words: bits j to j + 2 all set (a length 7 there);
// of `at_least[k]`: the place j's HCLEN is at least k, so that its
// length 3 + k is there.
template <size_t... k>
uint64_t even_sevens(const Window& window, std::index_sequence<k...>) {
  const uint64_t* words = window.word;
  const uint64_t ones3[3] = {words[0] & bits_at<1>(words) & bits_at<2>(words),
                             words[1] & bits_at<65>(words) & bits_at<66>(words),
                             words[2] & bits_at<129>(words) & bits_at<130>(words)};
  const uint64_t h0 = bits_at<13>(words), h1 = bits_at<14>(words), h2 = bits_at<15>(words), h3 = bits_at<16>(words);
  // HCLEN = 2u + h0, u = 2v + h1, v = 2 h3 + h2.
  const uint64_t v_at_least[5] = {~uint64_t{0}, h3 | h2, h3, h3 & h2, 0};
  const uint64_t u_at_least[9] = {v_at_least[0], v_at_least[1] | (v_at_least[0] & h1), v_at_least[1],
                                  v_at_least[2] | (v_at_least[1] & h1), v_at_least[2],
                                  v_at_least[3] | (v_at_least[2] & h1), v_at_least[3],
                                  v_at_least[4] | (v_at_least[3] & h1), v_at_least[4]};
  const auto at_least = [&](size_t n) { return n % 2 ? u_at_least[n / 2 + 1] | (u_at_least[n / 2] & h0) : u_at_least[n / 2]; };
  // Lengths 0-3 are always there; length 4 + k when HCLEN >= k + 1.
  const uint64_t parity = bits_at<17>(ones3) ^ bits_at<20>(ones3) ^ bits_at<23>(ones3) ^ bits_at<26>(ones3) ^
                          (... ^ (bits_at<29 + 3 * k>(ones3) & at_least(k + 1)));
  // HCLEN 0 (four lengths, for 16, 17, 18 and 0) can give no length
  // but 0: no end-of-block code.
  return ~parity & (h0 | h1 | h2 | h3);
}

}  // namespace

uint64_t find_block_start(const unsigned char* data, size_t size, uint64_t from, uint64_t to) {
  const uint64_t end = static_cast<uint64_t>(size) * 8;
  if (to > end) to = end;
  for (Window window(data, size, from & ~uint64_t{63}); window.base < to; window.advance(data, size)) {
    const uint64_t base = window.base;
    // The places of this window in [from, to).
    uint64_t wanted = ~uint64_t{0};
    if (from > base) wanted <<= from - base;
    if (to - base < 64) wanted &= (uint64_t{1} << (to - base)) - 1;
    uint64_t dynamic = dynamic_places(window) & wanted;
    if (dynamic) dynamic &= even_sevens(window, std::make_index_sequence<15>{});
    const uint64_t stored = stored_places(data, size, window) & wanted;
    // The dynamic places in order, up to the first stored one.  From
    // place j on, HCLEN and the lengths are the bits from j + 13.
    if (stored) dynamic &= (stored & -stored) - 1;
    const uint64_t from13 = bits_at<13>(window.word), from77 = bits_at<77>(window.word);
    for (; dynamic; dynamic &= dynamic - 1) {
      const unsigned j = static_cast<unsigned>(__builtin_ctzll(dynamic));
      // Bits j + 13 on (j < 64), in plain shifts.
      const uint64_t bits = from13 >> j | from77 << (63 - j) << 1;
      if (complete_code_length_code(bits) && dynamic_header_at(data, size, base + j))
        return base + j;
    }
    if (stored) return base + static_cast<unsigned>(__builtin_ctzll(stored));
  }
  return to;
}

}  // namespace disc
