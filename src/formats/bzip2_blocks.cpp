// bzip2's marks found by two table look-ups a byte, and one block decoded
// by our decoder, or where it declines by libbz2 as a stream of its own.
#include "formats/bzip2_blocks.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace disc {
namespace {

constexpr uint64_t kMask48 = (uint64_t(1) << 48) - 1;
// The most bytes of a range handed to libbz2 at once (its counts are 32
// bits); a block's bits take about 1 MB at most.
constexpr uint64_t kMaxRange = uint64_t(1) << 31;

// A magic at bit k (0..7) of byte i fills bytes i+1 and i+2 whole with
// bits of its own.  The 16 ways a mark can stand (two magics, eight
// shifts) are the bits of a mask: way 8 * end + k.  kSecond[b] has the
// ways whose byte i+1 is b, kThird[b] those whose byte i+2 is b; only
// where both agree (about once in 4096 bytes of random data) are the 48
// bits compared.
struct WayTables {
  uint16_t second[256];
  uint16_t third[256];
};

constexpr unsigned magic_byte(uint64_t magic, int shift, int byte) {
  const uint64_t placed = magic << (8 - shift);  // the magic in 56 bits from byte i's high bit
  return static_cast<unsigned>(placed >> (48 - 8 * byte)) & 0xFF;
}

constexpr WayTables make_way_tables() {
  WayTables t{};
  for (int way = 0; way < 16; ++way) {
    const uint64_t magic = way >= 8 ? kBzip2EndMagic : kBzip2BlockMagic;
    t.second[magic_byte(magic, way % 8, 1)] |= uint16_t(1u << way);
    t.third[magic_byte(magic, way % 8, 2)] |= uint16_t(1u << way);
  }
  return t;
}

constexpr WayTables kWays = make_way_tables();

// The 56 bits from byte i's high bit, bytes past `size` as zero.
uint64_t window_at(const unsigned char* data, size_t size, size_t i) {
  uint64_t w = 0;
  for (size_t j = 0; j < 7; ++j) w = w << 8 | (i + j < size ? data[i + j] : 0);
  return w;
}

// Bits [bit, bit + n) as a number, n up to 57; bits past `size` as zero.
uint64_t bits_at(const unsigned char* data, size_t size, uint64_t bit, int n) {
  const uint64_t w = window_at(data, size, bit / 8) << 8 | (bit / 8 + 7 < size ? data[bit / 8 + 7] : 0);
  return (w >> (64 - int(bit % 8) - n)) & ((uint64_t(1) << n) - 1);
}

// The start of a stream holding the block [start, end) alone: the header,
// the block's bits from bit 32 on, the end mark, `crc` as the combined
// CRC, zero bits to the byte.  Its size into stream.size().
bool build_stream(const unsigned char* data, size_t size, uint64_t start, uint64_t end, int level, uint32_t crc,
                  UnitBuffer& stream) {
  const uint64_t bits = end - start;
  const size_t block_bytes = static_cast<size_t>((bits + 7) / 8);
  const size_t total = 4 + static_cast<size_t>((bits + kBzip2MagicBits + 32 + 7) / 8);
  if (!stream.reserve(total)) return false;
  unsigned char* out = stream.data();
  out[0] = 'B', out[1] = 'Z', out[2] = 'h', out[3] = static_cast<unsigned char>('0' + level);
  const unsigned char* from = data + start / 8;
  const unsigned shift = start % 8;
  const size_t left = size - start / 8;  // bytes of `from` that may be read
  if (shift == 0) {
    std::memcpy(out + 4, from, block_bytes);
  } else {
    for (size_t j = 0; j < block_bytes; ++j) {
      const unsigned next = j + 1 < left ? from[j + 1] : 0;
      out[4 + j] = static_cast<unsigned char>(from[j] << shift | next >> (8 - shift));
    }
  }
  // The trailer's 80 bits, after the block's last bit; the bits of the
  // last byte beyond the block cleared first.
  uint64_t at = kBzip2HeaderBits + bits;
  if (at % 8) out[at / 8] &= static_cast<unsigned char>(0xFF00 >> (at % 8));
  std::memset(out + 4 + block_bytes, 0, total - 4 - block_bytes);
  const uint64_t trailer[2] = {kBzip2EndMagic, crc};
  const int widths[2] = {48, 32};
  for (int part = 0; part < 2; ++part) {
    for (int b = widths[part] - 1; b >= 0; --b, ++at) {
      if ((trailer[part] >> b) & 1) out[at / 8] |= static_cast<unsigned char>(0x80 >> (at % 8));
    }
  }
  stream.resize(total);
  return true;
}

const char* reason(int code) {
  switch (code) {
    case BZ_DATA_ERROR: return "data integrity error (BZ_DATA_ERROR)";
    case BZ_DATA_ERROR_MAGIC: return "bad magic number (BZ_DATA_ERROR_MAGIC)";
    case BZ_MEM_ERROR: return "out of memory (BZ_MEM_ERROR)";
    default: return "internal error (BZ_SEQUENCE_ERROR or BZ_PARAM_ERROR)";
  }
}

// libbz2 on the one-block stream `bz` into `output`, grown as needed up to
// `bound`: kClean when it ends with all its input taken.
Bzip2BlockResult::Status run(bz_stream& bz, UnitBuffer& output, size_t bound, const char** error) {
  for (;;) {
    // The bound is the output's, not the buffer's: a buffer may be given
    // more room than asked for.
    if (output.size() > bound) {
      *error = "more output than a block of its level holds";
      return Bzip2BlockResult::kNotBlock;
    }
    if (output.size() == output.capacity() &&
        !output.reserve(output.capacity() * 2 < bound + 1 ? output.capacity() * 2 : bound + 1)) {
      *error = reason(BZ_MEM_ERROR);
      return Bzip2BlockResult::kNoMemory;
    }
    const size_t room = std::min(output.capacity(), bound + 1) - output.size();
    const unsigned out_size = room < UINT_MAX ? static_cast<unsigned>(room) : UINT_MAX;
    bz.next_out = reinterpret_cast<char*>(output.data() + output.size());
    bz.avail_out = out_size;
    const int code = BZ2_bzDecompress(&bz);
    output.resize(output.size() + (out_size - bz.avail_out));
    if (code == BZ_STREAM_END) {
      // The end mark read was ours only if nothing of the stream is left.
      if (bz.avail_in == 0) return Bzip2BlockResult::kClean;
      *error = "the block ends before its range does";
      return Bzip2BlockResult::kNotBlock;
    }
    if (code != BZ_OK) {
      *error = reason(code);
      return code == BZ_MEM_ERROR ? Bzip2BlockResult::kNoMemory : Bzip2BlockResult::kNotBlock;
    }
    if (bz.avail_out != 0) {  // all input taken, and the block wants more
      *error = "the block runs past its range";
      return Bzip2BlockResult::kNotBlock;
    }
  }
}

}  // namespace

size_t find_bzip2_marks(const unsigned char* data, size_t size, uint64_t from, uint64_t to, Bzip2Mark* marks,
                        size_t room) {
  const uint64_t last_bit = uint64_t(size) * 8;  // a magic must end by here
  if (to > last_bit) to = last_bit;
  if (from >= to || room == 0) return 0;
  size_t found = 0;
  const size_t first = static_cast<size_t>(from / 8), last = static_cast<size_t>((to - 1) / 8);
  for (size_t i = first; i <= last; ++i) {
    // Bytes i+1 and i+2 exist for any magic that fits; past them none can.
    if (i + 2 >= size) break;
    unsigned ways = kWays.second[data[i + 1]] & kWays.third[data[i + 2]];
    if (__builtin_expect(ways == 0, 1)) continue;
    const uint64_t w = window_at(data, size, i);
    for (; ways; ways &= ways - 1) {
      const int way = __builtin_ctz(ways);
      const int k = way % 8;
      const bool end = way >= 8;
      const uint64_t bit = uint64_t(i) * 8 + unsigned(k);
      if (bit < from || bit >= to || bit + kBzip2MagicBits > last_bit) continue;
      if (((w >> (8 - k)) & kMask48) != (end ? kBzip2EndMagic : kBzip2BlockMagic)) continue;
      marks[found++] = {bit, end};
      if (found == room) return found;
    }
  }
  return found;
}

int bzip2_stream_level(const unsigned char* data, size_t size, size_t at) {
  if (at > size || size - at < 4) return 0;
  if (data[at] != 'B' || data[at + 1] != 'Z' || data[at + 2] != 'h') return 0;
  return data[at + 3] >= '1' && data[at + 3] <= '9' ? data[at + 3] - '0' : 0;
}

uint32_t bzip2_crc_after(const unsigned char* data, size_t size, uint64_t mark) {
  return static_cast<uint32_t>(bits_at(data, size, mark + kBzip2MagicBits, 32));
}

Bzip2BlockResult decode_bzip2_block(const unsigned char* data, size_t size, uint64_t start, uint64_t end, int level,
                                    Bzip2BlockBuffers& buffers) {
  if (decode_bzip2_block_fast(data, size, start, end, level, buffers.fast, buffers.output)) {
    return {Bzip2BlockResult::kClean, bzip2_crc_after(data, size, start), nullptr};
  }
  return decode_bzip2_block_by_libbz2(data, size, start, end, level, buffers);
}

Bzip2BlockResult decode_bzip2_block_by_libbz2(const unsigned char* data, size_t size, uint64_t start, uint64_t end,
                                              int level, Bzip2BlockBuffers& buffers) {
  buffers.output.resize(0);
  const bool fits = end <= uint64_t(size) * 8 && start + kBzip2MagicBits + 32 <= end && (end - start) / 8 < kMaxRange;
  if (level < 1 || level > 9 || !fits) return {Bzip2BlockResult::kNotBlock, 0, "not a block's range"};
  const uint32_t crc = bzip2_crc_after(data, size, start);
  bz_stream bz{};
  if (!build_stream(data, size, start, end, level, crc, buffers.stream) ||
      // Most blocks decode to about their level's size; runs of a byte
      // grow the buffer.
      !buffers.output.reserve(size_t(level) * 125000) || BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
    return {Bzip2BlockResult::kNoMemory, crc, reason(BZ_MEM_ERROR)};
  }
  bz.next_in = reinterpret_cast<char*>(buffers.stream.data());
  bz.avail_in = static_cast<unsigned>(buffers.stream.size());
  Bzip2BlockResult result{Bzip2BlockResult::kNotBlock, crc, nullptr};
  result.status = run(bz, buffers.output, bzip2_block_output_bound(level), &result.error);
  BZ2_bzDecompressEnd(&bz);
  return result;
}

}  // namespace disc
