#include "deflate/marker_inflate.h"

#include <cstring>

// Symbols are read and written as little-endian words.
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the marker decoder is written for little-endian machines"
#endif

namespace disc {
namespace {

// A table entry, 32 bits: a code's first kLiteralBits (or kDistanceBits)
// bits index the first-level table; longer codes go on in a subtable.
//   bits 0-3    the code's length (in a subtable: its bits after the first
//               level; in a subtable pointer: the first level's width)
//   bits 4-7    the extra bits after it (a length or distance), or a
//               subtable pointer's width
//   bits 8-11   the kind, below (none: a length, or a distance)
//   bits 16-31  the literal, the length's or distance's base, the code
//               length symbol, or the subtable's first entry
constexpr uint32_t kLiteral = 0x100, kEndOfBlock = 0x200, kSubtable = 0x400, kInvalid = 0x800;
// An unused code: invalid as soon as its first bit is read, as zlib has it.
constexpr uint32_t kUnused = kInvalid | 1;

inline unsigned code_bits(uint32_t entry) { return entry & 15; }
inline unsigned extra_bits(uint32_t entry) { return (entry >> 4) & 15; }
inline unsigned value_of(uint32_t entry) { return entry >> 16; }
inline uint64_t low_bits(uint64_t word, unsigned n) { return word & ((uint64_t{1} << n) - 1); }

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header gives the code length code's lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr unsigned kMaxMatch = 258;
// The bits one literal/length and distance pair may take: codes of 15
// bits, 5 and 13 extra bits.  A refill leaves at least 56.
constexpr unsigned kMaxSymbolBits = 15 + 5 + 15 + 13;
// The most bits a dynamic header may take.
constexpr uint64_t kMaxHeaderBits = 3 + 14 + 19 * 3 + (286 + 30) * (7 + 7);
static_assert(MarkerInflate::kHeaderAhead * 8 >= kMaxHeaderBits, "a header must fit in what is waited for");
// The fast loop's room in the output: a longest copy and what copying it
// 16 symbols at a time writes past it, or three literals.
constexpr size_t kFastRoom = kMaxMatch + 16;

enum class Code { kCodeLengths, kLiterals, kDistances };

uint32_t entry_for(Code code, unsigned symbol, unsigned bits) {
  switch (code) {
    case Code::kCodeLengths:
      return bits | symbol << 16;
    case Code::kLiterals:
      if (symbol < 256) return kLiteral | bits | symbol << 16;
      if (symbol == 256) return kEndOfBlock | bits;
      if (symbol < 286) return bits | kLengthExtra[symbol - 257] << 4 | uint32_t{kLengthBase[symbol - 257]} << 16;
      return kInvalid | bits;  // 286 and 287, in the fixed code
    case Code::kDistances:
      if (symbol < 30) return bits | kDistanceExtra[symbol] << 4 | uint32_t{kDistanceBase[symbol]} << 16;
      return kInvalid | bits;  // 30 and 31, in the fixed code
  }
  return kUnused;
}

unsigned reversed(unsigned code, unsigned bits) {
  unsigned r = 0;
  for (unsigned i = 0; i < bits; ++i, code >>= 1) r = r << 1 | (code & 1);
  return r;
}

enum class Built { kCode, kEmpty, kBad };

// The table of the canonical code of `lengths` (`n` symbols), with
// first-level width `root`, under zlib's rules: never over-subscribed;
// complete, except that a literal/length or distance code may be a single
// code of one bit; and an empty code (kEmpty) whose every entry is
// invalid.  Subtables are sized as zlib sizes them, so `size` entries
// (kLiteralTable, kDistanceTable) always do.
Built build_table(uint32_t* table, size_t size, const uint8_t* lengths, unsigned n, unsigned root, Code code) {
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
  for (size_t i = 0; i < (size_t{1} << root); ++i) table[i] = kUnused;
  unsigned max = 15;
  while (max > 0 && count[max] == 0) --max;
  if (max == 0) return Built::kEmpty;
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    left = (left << 1) - static_cast<int>(count[len]);
    if (left < 0) return Built::kBad;  // over-subscribed
  }
  if (left > 0 && (code == Code::kCodeLengths || max != 1)) return Built::kBad;  // incomplete
  unsigned offset[16] = {};
  for (unsigned len = 1; len < 15; ++len) offset[len + 1] = offset[len] + count[len];
  uint16_t sorted[288];
  for (unsigned i = 0; i < n; ++i)
    if (lengths[i]) sorted[offset[lengths[i]]++] = static_cast<uint16_t>(i);

  unsigned remaining[16];
  std::memcpy(remaining, count, sizeof count);
  size_t next = size_t{1} << root;  // the next subtable's first entry
  unsigned sub_prefix = ~0u, sub_bits = 0;
  size_t sub_start = 0;
  unsigned k = 0, canonical = 0;
  for (unsigned len = 1; len <= max; ++len, canonical <<= 1) {
    for (unsigned c = 0; c < count[len]; ++c, ++canonical, --remaining[len]) {
      const unsigned symbol = sorted[k++];
      const unsigned bits_first = reversed(canonical, len);  // the order the bits come in
      if (len <= root) {
        const uint32_t entry = entry_for(code, symbol, len);
        for (size_t i = bits_first; i < (size_t{1} << root); i += size_t{1} << len) table[i] = entry;
        continue;
      }
      const unsigned prefix = bits_first & ((1u << root) - 1);
      if (prefix != sub_prefix) {
        // A new subtable, as wide as the codes that share its prefix need.
        unsigned width = len - root;
        int room = 1 << width;
        while (width + root < max) {
          room -= static_cast<int>(remaining[width + root]);
          if (room <= 0) break;
          ++width;
          room <<= 1;
        }
        if (next + (size_t{1} << width) > size) return Built::kBad;  // cannot happen (enough.c)
        table[prefix] = kSubtable | root | width << 4 | static_cast<uint32_t>(next) << 16;
        sub_prefix = prefix;
        sub_bits = width;
        sub_start = next;
        next += size_t{1} << width;
      }
      const uint32_t entry = entry_for(code, symbol, len - root);
      for (size_t i = bits_first >> root; i < (size_t{1} << sub_bits); i += size_t{1} << (len - root))
        table[sub_start + i] = entry;
    }
  }
  return Built::kCode;
}

struct FixedTables {
  uint32_t literal[MarkerInflate::kLiteralTable];
  uint32_t distance[MarkerInflate::kDistanceTable];
  FixedTables() {
    uint8_t lengths[288];
    for (unsigned i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    build_table(literal, MarkerInflate::kLiteralTable, lengths, 288, MarkerInflate::kLiteralBits, Code::kLiterals);
    for (unsigned i = 0; i < 32; ++i) lengths[i] = 5;
    build_table(distance, MarkerInflate::kDistanceTable, lengths, 32, MarkerInflate::kDistanceBits, Code::kDistances);
  }
};

const FixedTables& fixed_tables() {
  static const FixedTables tables;
  return tables;
}

inline uint64_t load64(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;  // little-endian machines only, as the rest of the module
}

// Fills the bit buffer to at least 56 bits from 8 bytes at `in`: whole
// bytes are taken, and the bits above the count hold the next ones (or
// zeros), which a later refill ORs in again unchanged.
inline void refill_fast(uint64_t& bitbuf, unsigned& bitsleft, const unsigned char*& in) {
  bitbuf |= load64(in) << bitsleft;
  in += (63 - bitsleft) >> 3;
  bitsleft |= 56;
}

// Copies `length` symbols from `dist` back, the source in the output
// (no window involved), writing up to 15 symbols past the end.
inline void copy_match(uint16_t* dst, size_t dist, size_t length) {
  const uint16_t* src = dst - dist;
  uint16_t* const end = dst + length;
  if (dist >= 16) {
    do {
      std::memcpy(dst, src, 32);
      dst += 16;
      src += 16;
    } while (dst < end);
  } else if (dist >= 8) {
    do {
      std::memcpy(dst, src, 16);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else if (dist == 1) {
    const uint64_t v = src[0] * 0x0001000100010001ull;
    do {
      std::memcpy(dst, &v, 8);
      dst += 4;
    } while (dst < end);
  } else if (dist >= 4) {
    do {
      std::memcpy(dst, src, 8);
      dst += 4;
      src += 4;
    } while (dst < end);
  } else {
    do *dst++ = *src++;
    while (dst < end);
  }
}

// The count of the first `length` symbols at `at` up to their last
// marker (0: none), looked through from the end 32 at a time (a
// marker's top bit is set, a byte's never), then four at a time.
inline size_t up_to_last_marker(const uint16_t* at, size_t length) {
  size_t k = length;
  for (; k % 4; --k)
    if (at[k - 1] >= kMarkerBase) return k;
  for (; k % 32; k -= 4) {
    uint64_t word;
    std::memcpy(&word, at + k - 4, 8);
    const uint64_t marks = word & 0x8000800080008000ull;  // each symbol's top bit
    if (marks) return k - 4 + static_cast<size_t>((63 - __builtin_clzll(marks)) >> 4) + 1;
  }
  for (; k; k -= 32) {
    uint64_t words[8];
    std::memcpy(words, at + k - 32, sizeof words);
    const uint64_t any = words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] | words[7];
    if (!(any & 0x8000800080008000ull)) continue;
    for (size_t w = 8; w--;) {
      const uint64_t marks = words[w] & 0x8000800080008000ull;
      if (marks) return k - 32 + 4 * w + static_cast<size_t>((63 - __builtin_clzll(marks)) >> 4) + 1;
    }
  }
  return 0;
}

const char* const kMessages[] = {
    "",
    "invalid block type",
    "invalid stored block lengths",
    "too many length or distance symbols",
    "invalid code lengths set",
    "invalid bit length repeat",
    "invalid code -- missing end-of-block",
    "invalid literal/lengths set",
    "invalid distances set",
    "invalid literal/length code",
    "invalid distance code",
    "unexpected end of input",
    "decoding has ended",
};

}  // namespace

void MarkerInflate::begin(uint64_t bit) {
  bit_ = bit;
  total_ = 0;
  pos_ = 0;
  origin_ = 0;
  marker_end_ = 0;
  noted_ = 0;
  may_have_marked_ = false;
  block_end_bit_ = UINT64_MAX;
  block_end_total_ = 0;
  mode_ = Mode::kHeader;
  final_ = false;
  stored_left_ = 0;
  error_ = Error::kNone;
}

void MarkerInflate::set_input(const unsigned char* data, size_t size, uint64_t first_byte, bool complete) {
  data_ = data;
  size_ = size;
  first_byte_ = first_byte;
  complete_ = complete;
}

void MarkerInflate::set_output(uint16_t* out, size_t capacity, size_t history) {
  out_ = out;
  capacity_ = capacity;
  pos_ = history;
  origin_ = total_ - history;
  noted_ = history;  // (marker_end_ holds for what came before: see decode())
}

const char* MarkerInflate::message() const { return kMessages[static_cast<int>(error_)]; }

// The bit reader outside the fast loop: bytes past the end of the input
// read as zeros, counted in pad_, so that running past it shows.

uint64_t MarkerInflate::position() const {
  return (first_byte_ + static_cast<uint64_t>(in_ - data_) + pad_) * 8 - bitsleft_;
}

void MarkerInflate::refill() {
  if (data_ + size_ - in_ >= 8) {
    refill_fast(bitbuf_, bitsleft_, in_);
    return;
  }
  for (; bitsleft_ <= 56; bitsleft_ += 8) {
    if (in_ < data_ + size_)
      bitbuf_ |= uint64_t{*in_++} << bitsleft_;
    else
      ++pad_;
  }
}

unsigned MarkerInflate::take(unsigned n) {
  if (bitsleft_ < n) refill();
  const unsigned v = static_cast<unsigned>(low_bits(bitbuf_, n));
  bitbuf_ >>= n;
  bitsleft_ -= n;
  return v;
}

MarkerInflate::Status MarkerInflate::fail(Error e) {
  error_ = e;
  return Status::kError;
}

// An invalid code found at the current position after `bits_needed`
// bits of it: where those run past a complete input's end, zlib would
// still be waiting for them.
MarkerInflate::Status MarkerInflate::truncated_or(Error e, unsigned bits_needed) {
  return fail(position() + bits_needed > end_position() ? Error::kTruncated : e);
}

MarkerInflate::Status MarkerInflate::decode(const Stop& stop) {
  if (error_ != Error::kNone) return Status::kError;
  if (mode_ == Mode::kDone) return fail(Error::kStopped);
  // The bit buffer, loaded afresh from bit_ (the input may have moved).
  in_ = data_ + (bit_ / 8 - first_byte_);
  pad_ = 0;
  bitbuf_ = 0;
  bitsleft_ = 0;
  take(static_cast<unsigned>(bit_ % 8));
  Status status = kGoOn;
  while (status == kGoOn) {
    switch (mode_) {
      case Mode::kHeader:
        status = read_header();
        break;
      case Mode::kHuffman:
        status = decode_huffman(stop);
        break;
      case Mode::kStored:
        status = decode_stored();
        if (status == kGoOn) status = block_ended(stop);
        break;
      case Mode::kDone:
        status = Status::kFinalBlock;
        break;
    }
  }
  bit_ = position();
  total_ = origin_ + pos_;
  note_markers();
  return status;
}

// Brings marker_end_ up to the output so far: only where a copy may have
// taken markers since it was last brought up is the new output looked
// through, from its end back to the last marker.
void MarkerInflate::note_markers() {
  if (may_have_marked_) {
    const size_t last = up_to_last_marker(out_ + noted_, pos_ - noted_);
    if (last) marker_end_ = origin_ + noted_ + last;
    may_have_marked_ = false;
  }
  noted_ = pos_;
}

MarkerInflate::Status MarkerInflate::block_ended(const Stop& stop) {
  block_end_bit_ = position();
  block_end_total_ = origin_ + pos_;
  total_ = block_end_total_;
  if (final_) {
    mode_ = Mode::kDone;
    return Status::kFinalBlock;
  }
  mode_ = Mode::kHeader;
  if (block_end_bit_ >= stop.block_end_bit) return Status::kStopped;
  // marker_end_ only grows when brought up: where the window is not clean
  // by it as it stands, it is not clean.
  if (stop.clean_window && window_clean()) {
    note_markers();
    if (window_clean()) return Status::kStopped;
  }
  return kGoOn;
}

MarkerInflate::Status MarkerInflate::read_header() {
  // A header is read whole: with the input not complete, there must be
  // room for the longest one, or decoding waits for more.
  if (!complete_ && end_position() - position() < kMaxHeaderBits) return Status::kNeedInput;
  final_ = take(1);
  const unsigned type = take(2);
  if (overran()) return fail(Error::kTruncated);
  switch (type) {
    case 0: {
      // Stored: to a byte boundary, then LEN and NLEN, then the bytes.
      take(bitsleft_ % 8);
      const unsigned len = take(16), nlen = take(16);
      if (overran()) return fail(Error::kTruncated);
      if (len != (nlen ^ 0xffff)) return fail(Error::kStoredLengths);
      // Whole bytes in the bit buffer go back to the input.
      uint64_t back = bitsleft_ / 8;
      const uint64_t padded = back < pad_ ? back : pad_;
      pad_ -= padded;
      in_ -= back - padded;
      bitbuf_ = 0;
      bitsleft_ = 0;
      stored_left_ = len;
      mode_ = Mode::kStored;
      return kGoOn;
    }
    case 1:
      literal_ = fixed_tables().literal;
      distance_ = fixed_tables().distance;
      mode_ = Mode::kHuffman;
      return kGoOn;
    case 2:
      return read_dynamic_header();
    default:
      return fail(Error::kBlockType);
  }
}

MarkerInflate::Status MarkerInflate::read_dynamic_header() {
  const unsigned nlen = take(5) + 257, ndist = take(5) + 1, ncode = take(4) + 4;
  if (overran()) return fail(Error::kTruncated);
  if (nlen > 286 || ndist > 30) return fail(Error::kTooManySymbols);
  uint8_t lengths[286 + 30] = {};
  for (unsigned i = 0; i < ncode; ++i) lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(take(3));
  if (overran()) return fail(Error::kTruncated);
  uint32_t codes[1 << kCodeLengthBits];
  const Built built = build_table(codes, sizeof codes / sizeof codes[0], lengths, 19, kCodeLengthBits, Code::kCodeLengths);
  if (built == Built::kBad) return fail(Error::kCodeLengthsSet);
  const unsigned total = nlen + ndist;
  if (built == Built::kEmpty) {
    // zlib reads every length as 0 from one bit each, then finds no
    // end-of-block code.
    for (unsigned i = 0; i < total; ++i) take(1);
    return fail(overran() ? Error::kTruncated : Error::kNoEndOfBlock);
  }
  std::memset(lengths, 0, sizeof lengths);
  for (unsigned i = 0; i < total;) {
    if (bitsleft_ < 14) refill();
    const uint32_t entry = codes[low_bits(bitbuf_, kCodeLengthBits)];
    bitbuf_ >>= code_bits(entry);
    bitsleft_ -= code_bits(entry);
    const unsigned symbol = value_of(entry);
    if (symbol < 16) {
      if (overran()) return fail(Error::kTruncated);
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t repeated = 0;
    unsigned copies;
    if (symbol == 16) {
      copies = 3 + take(2);
      if (overran()) return fail(Error::kTruncated);
      if (i == 0) return fail(Error::kBitLengthRepeat);
      repeated = lengths[i - 1];
    } else {
      copies = symbol == 17 ? 3 + take(3) : 11 + take(7);
      if (overran()) return fail(Error::kTruncated);
    }
    if (i + copies > total) return fail(Error::kBitLengthRepeat);
    std::memset(lengths + i, repeated, copies);
    i += copies;
  }
  if (lengths[256] == 0) return fail(Error::kNoEndOfBlock);
  if (build_table(literal_table_, kLiteralTable, lengths, nlen, kLiteralBits, Code::kLiterals) != Built::kCode)
    return fail(Error::kLiteralLengthsSet);
  if (build_table(distance_table_, kDistanceTable, lengths + nlen, ndist, kDistanceBits, Code::kDistances) ==
      Built::kBad)
    return fail(Error::kDistancesSet);
  literal_ = literal_table_;
  distance_ = distance_table_;
  mode_ = Mode::kHuffman;
  return kGoOn;
}

MarkerInflate::Status MarkerInflate::decode_stored() {
  const unsigned char* end = data_ + size_;
  while (stored_left_ > 0) {
    size_t n = stored_left_;
    if (n > static_cast<size_t>(end - in_)) n = static_cast<size_t>(end - in_);
    if (n > capacity_ - pos_) n = capacity_ - pos_;
    for (size_t i = 0; i < n; ++i) out_[pos_ + i] = in_[i];
    in_ += n;
    pos_ += n;
    stored_left_ -= static_cast<uint32_t>(n);
    if (stored_left_ == 0) break;
    if (in_ == end) return complete_ ? fail(Error::kTruncated) : Status::kNeedInput;
    return Status::kOutputFull;
  }
  return kGoOn;
}

// A copy from the window, at least in part (where it names it), made a
// symbol at a time.  (The caller notes that it may take markers.)
void MarkerInflate::copy_with_markers(size_t dist, size_t length) {
  const int64_t from = static_cast<int64_t>(origin_ + pos_) - static_cast<int64_t>(dist);  // in total() terms
  uint16_t* const dst = out_ + pos_;
  size_t i = 0;
  if (from < 0) {
    // The window's offsets in order, as markers.
    const size_t n = static_cast<size_t>(-from) < length ? static_cast<size_t>(-from) : length;
    const unsigned first = static_cast<unsigned>(kMarkerBase + kWindowSize + from);
    for (; i < n; ++i) dst[i] = static_cast<uint16_t>(first + i);
  }
  for (; i < length; ++i) dst[i] = out_[pos_ + i - dist];  // (dst - dist may lie before out_)
  pos_ += length;
}

// Symbols up to the end of the block, or to a stop.  The fast loop runs
// while the input holds 8 bytes to load and the output room for the
// longest copy, checked once per symbol; the rest goes symbol by symbol.
MarkerInflate::Status MarkerInflate::decode_huffman(const Stop& stop) {
  const uint32_t* const literal = literal_;
  const uint32_t* const distance = distance_;
  uint64_t bitbuf = bitbuf_;
  unsigned bitsleft = bitsleft_;
  const unsigned char* in = in_;
  uint16_t* const out = out_;
  size_t pos = pos_;
  const unsigned char* const in_last = size_ >= 8 ? data_ + size_ - 8 : data_;
  const bool fast_in = size_ >= 8;
  const size_t out_last = capacity_ >= kFastRoom ? capacity_ - kFastRoom : 0;
  const bool fast_out = capacity_ >= kFastRoom;
  // A copy from before here may take markers (then the output must be
  // looked through for them: may_have_marked_), and one from before the
  // window's edge names the window.  Once one has, only the second counts.
  const int64_t window_edge = -static_cast<int64_t>(origin_);
  int64_t clean_from = may_have_marked_ ? window_edge : static_cast<int64_t>(marker_end_) - static_cast<int64_t>(origin_);
  Error error = Error::kNone;
  bool block_end = false;
  // Each turn begins with at least 56 bits in the buffer and the entry
  // of the next symbol looked up; it ends with one refill (the input
  // having been checked for it at the top) and the next entry looked up
  // before a copy is made, so that the two overlap.
  const bool fast = fast_in && fast_out && in <= in_last && pos <= out_last;
  uint32_t entry = 0;
  if (fast) {
    refill_fast(bitbuf, bitsleft, in);
    entry = literal[low_bits(bitbuf, kLiteralBits)];
  }
  while (fast && in <= in_last && pos <= out_last) {
    if (entry & kLiteral) {
      // Up to three literals from the first-level table: 3 * 11 bits.
      bitbuf >>= code_bits(entry);
      bitsleft -= code_bits(entry);
      out[pos++] = static_cast<uint16_t>(value_of(entry));
      entry = literal[low_bits(bitbuf, kLiteralBits)];
      if (entry & kLiteral) {
        bitbuf >>= code_bits(entry);
        bitsleft -= code_bits(entry);
        out[pos++] = static_cast<uint16_t>(value_of(entry));
        entry = literal[low_bits(bitbuf, kLiteralBits)];
        if (entry & kLiteral) {
          bitbuf >>= code_bits(entry);
          bitsleft -= code_bits(entry);
          out[pos++] = static_cast<uint16_t>(value_of(entry));
          entry = literal[low_bits(bitbuf, kLiteralBits)];
        }
      }
      refill_fast(bitbuf, bitsleft, in);  // the entry's bits stay as they were
      continue;
    }
    if (__builtin_expect(entry & (kSubtable | kEndOfBlock | kInvalid), 0)) {  // else a length
      if (entry & kSubtable) {
        bitbuf >>= kLiteralBits;
        bitsleft -= kLiteralBits;
        entry = literal[value_of(entry) + low_bits(bitbuf, extra_bits(entry))];
        if (entry & kLiteral) {
          bitbuf >>= code_bits(entry);
          bitsleft -= code_bits(entry);
          out[pos++] = static_cast<uint16_t>(value_of(entry));
          refill_fast(bitbuf, bitsleft, in);
          entry = literal[low_bits(bitbuf, kLiteralBits)];
          continue;
        }
      }
      if (entry & (kEndOfBlock | kInvalid)) {
        if (entry & kInvalid) {
          error = Error::kLiteralLengthCode;
        } else {
          bitbuf >>= code_bits(entry);
          bitsleft -= code_bits(entry);
          block_end = true;
        }
        break;
      }
    }
    bitbuf >>= code_bits(entry);
    bitsleft -= code_bits(entry);
    const size_t length = value_of(entry) + low_bits(bitbuf, extra_bits(entry));
    bitbuf >>= extra_bits(entry);
    bitsleft -= extra_bits(entry);
    entry = distance[low_bits(bitbuf, kDistanceBits)];
    if (entry & kSubtable) {
      bitbuf >>= kDistanceBits;
      bitsleft -= kDistanceBits;
      entry = distance[value_of(entry) + low_bits(bitbuf, extra_bits(entry))];
    }
    if (entry & kInvalid) {
      error = Error::kDistanceCode;
      break;
    }
    bitbuf >>= code_bits(entry);
    bitsleft -= code_bits(entry);
    const size_t dist = value_of(entry) + low_bits(bitbuf, extra_bits(entry));
    bitbuf >>= extra_bits(entry);
    bitsleft -= extra_bits(entry);
    refill_fast(bitbuf, bitsleft, in);
    entry = literal[low_bits(bitbuf, kLiteralBits)];
    const int64_t from = static_cast<int64_t>(pos) - static_cast<int64_t>(dist);
    if (__builtin_expect(from < clean_from, 0)) {
      may_have_marked_ = true;
      clean_from = window_edge;
      if (from < window_edge) {
        pos_ = pos;
        copy_with_markers(dist, length);
        pos = pos_;
        continue;
      }
    }
    copy_match(out + pos, dist, length);
    pos += length;
  }
  bitbuf_ = bitbuf;
  bitsleft_ = bitsleft;
  in_ = in;
  pos_ = pos;
  if (error != Error::kNone) return fail(error);  // the fast loop reads no bits past the end
  if (block_end) return block_ended(stop);
  const Status status = decode_huffman_slow();
  return status == kGoOn ? block_ended(stop) : status;
}

// The same, a symbol at a time with every bound checked: kGoOn at the
// block's end.
MarkerInflate::Status MarkerInflate::decode_huffman_slow() {
  for (;;) {
    if (capacity_ - pos_ < kMaxMatch) return Status::kOutputFull;
    if (!complete_ && end_position() - position() < kMaxSymbolBits) return Status::kNeedInput;
    refill();
    uint32_t entry = literal_[low_bits(bitbuf_, kLiteralBits)];
    if (entry & kSubtable) {
      bitbuf_ >>= kLiteralBits;
      bitsleft_ -= kLiteralBits;
      entry = literal_[value_of(entry) + low_bits(bitbuf_, extra_bits(entry))];
    }
    if (entry & kInvalid) return truncated_or(Error::kLiteralLengthCode, code_bits(entry));
    bitbuf_ >>= code_bits(entry);
    bitsleft_ -= code_bits(entry);
    if (entry & (kLiteral | kEndOfBlock)) {
      if (overran()) return fail(Error::kTruncated);
      if (entry & kEndOfBlock) return kGoOn;
      out_[pos_++] = static_cast<uint16_t>(value_of(entry));
      continue;
    }
    const size_t length = value_of(entry) + low_bits(bitbuf_, extra_bits(entry));
    bitbuf_ >>= extra_bits(entry);
    bitsleft_ -= extra_bits(entry);
    entry = distance_[low_bits(bitbuf_, kDistanceBits)];
    if (entry & kSubtable) {
      bitbuf_ >>= kDistanceBits;
      bitsleft_ -= kDistanceBits;
      entry = distance_[value_of(entry) + low_bits(bitbuf_, extra_bits(entry))];
    }
    if (entry & kInvalid) {
      // zlib reports the length's bits missing before a bad distance code.
      if (overran()) return fail(Error::kTruncated);
      return truncated_or(Error::kDistanceCode, code_bits(entry));
    }
    bitbuf_ >>= code_bits(entry);
    bitsleft_ -= code_bits(entry);
    const size_t dist = value_of(entry) + low_bits(bitbuf_, extra_bits(entry));
    bitbuf_ >>= extra_bits(entry);
    bitsleft_ -= extra_bits(entry);
    if (overran()) return fail(Error::kTruncated);
    if (origin_ + pos_ < marker_end_ + dist) may_have_marked_ = true;
    if (origin_ + pos_ < dist) {
      copy_with_markers(dist, length);
    } else {
      for (size_t i = 0; i < length; ++i) out_[pos_ + i] = out_[pos_ + i - dist];
      pos_ += length;
    }
  }
}

bool replace_markers(const uint16_t* symbols, size_t count, const unsigned char* window, size_t window_size,
                     unsigned char* out) {
  if (window_size > kWindowSize) {
    window += window_size - kWindowSize;
    window_size = kWindowSize;
  }
  if (window_size < kWindowSize) {
    // A marker must name a byte of the window.
    const unsigned named = static_cast<unsigned>(kWindowSize - window_size);  // window offsets before it
    size_t before = 0;
    for (size_t i = 0; i < count; ++i) before += static_cast<unsigned>(symbols[i] - kMarkerBase) < named;
    if (before) return false;
  }
  // Every symbol's byte from one table, indexed by the symbol: symbols
  // below 256 stand for themselves, markers for the window's bytes (the
  // parts between are never read, and left as they are).
  unsigned char bytes_of[65536];
  for (unsigned i = 0; i < 256; ++i) bytes_of[i] = static_cast<unsigned char>(i);
  std::memset(bytes_of + kMarkerBase, 0, kWindowSize - window_size);
  if (window_size) std::memcpy(bytes_of + kMarkerBase + kWindowSize - window_size, window, window_size);
  // 8 symbols at a time, read before any byte is written (so that the
  // output may overwrite them), looked up one by one (on real data nearly
  // every group of 16 holds a marker, so no group is worth narrowing
  // whole) and put together in two 32-bit words.
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint16_t s[8];
    std::memcpy(s, symbols + i, sizeof s);
    const uint32_t first = uint32_t{bytes_of[s[0]]} | uint32_t{bytes_of[s[1]]} << 8 | uint32_t{bytes_of[s[2]]} << 16 |
                           uint32_t{bytes_of[s[3]]} << 24;
    const uint32_t second = uint32_t{bytes_of[s[4]]} | uint32_t{bytes_of[s[5]]} << 8 | uint32_t{bytes_of[s[6]]} << 16 |
                            uint32_t{bytes_of[s[7]]} << 24;
    std::memcpy(out + i, &first, 4);
    std::memcpy(out + i + 4, &second, 4);
  }
  for (; i < count; ++i) out[i] = bytes_of[symbols[i]];  // each read before its byte is written
  return true;
}

}  // namespace disc
