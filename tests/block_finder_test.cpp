// The search for deflate block starts, against the block boundaries that
// zlib's own inflate reports in data that zlib compressed: exact offsets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "deflate/block_finder.h"
#include "event_data.h"

namespace {

constexpr int kStored = 0, kFixed = 1, kDynamic = 2;

// Text lines of words and numbers, deterministic.
std::string text_data(size_t bytes) {
  static const char* const kWords[] = {"run", "event", "channel", "status", "ok", "the", "gain", "trigger", "of"};
  std::string data;
  uint32_t state = 11;
  while (data.size() < bytes) {
    state = state * 1664525u + 1013904223u;
    data += kWords[(state >> 8) % 9];
    data += (state >> 20) % 7 ? " " : "\n";
    if ((state >> 16) % 5 == 0) data += std::to_string((state >> 12) % 1000) + " ";
  }
  data.resize(bytes);
  return data;
}

// `data` deflated raw, a Z_FULL_FLUSH (an empty stored block, on a byte
// boundary) after every `flush_every` bytes when not 0.
std::string deflated(const std::string& data, int level, int strategy, int mem_level, size_t flush_every) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
  std::string out(deflateBound(&stream, data.size()) + 1024, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = static_cast<uInt>(out.size());
  const size_t step = flush_every ? flush_every : data.size();
  for (size_t at = 0; at < data.size(); at += step) {
    const size_t n = std::min(step, data.size() - at);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    stream.avail_in = static_cast<uInt>(n);
    EXPECT_EQ(deflate(&stream, at + n < data.size() ? Z_FULL_FLUSH : Z_FINISH), at + n < data.size() ? Z_OK : Z_STREAM_END);
  }
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

unsigned bit_of(const std::string& bytes, uint64_t at) { return (static_cast<unsigned char>(bytes[at / 8]) >> (at % 8)) & 1; }

std::string with_bit_flipped(std::string bytes, uint64_t at) {
  bytes[at / 8] = static_cast<char>(bytes[at / 8] ^ (1 << (at % 8)));
  return bytes;
}

struct BlockStart {
  uint64_t bit;
  int type;  // BTYPE
};

// Every block's first bit, as zlib's inflate reports the boundaries when
// it stops at each (Z_BLOCK), and its type, read off the header.
std::vector<BlockStart> block_starts(const std::string& compressed) {
  std::vector<BlockStart> starts;
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out(1 << 16, '\0');
  uint64_t next = 0;  // the bit where the block after the last boundary starts
  bool at_boundary = true;
  for (int code = Z_OK; code != Z_STREAM_END;) {
    if (at_boundary) starts.push_back({next, static_cast<int>(bit_of(compressed, next + 1) | bit_of(compressed, next + 2) << 1)});
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    code = inflate(&stream, Z_BLOCK);
    EXPECT_TRUE(code == Z_OK || code == Z_STREAM_END) << code;
    if (code != Z_OK && code != Z_STREAM_END) break;
    at_boundary = code == Z_OK && (stream.data_type & 128) && !(stream.data_type & 64);
    next = stream.total_in * 8 - (stream.data_type & 63);  // less the bits inflate holds
  }
  inflateEnd(&stream);
  return starts;
}

struct Case {
  const char* name;
  bool text;
  int level, strategy, mem_level;
  size_t flush_every;
};

const Case kCases[] = {
    {"text level 1", true, 1, Z_DEFAULT_STRATEGY, 1, 0},
    {"text level 6", true, 6, Z_DEFAULT_STRATEGY, 1, 0},
    {"text level 9, flushes", true, 9, Z_DEFAULT_STRATEGY, 2, 7000},
    {"text filtered", true, 6, Z_FILTERED, 1, 0},
    {"text Huffman only", true, 6, Z_HUFFMAN_ONLY, 1, 0},
    {"text run lengths, flushes", true, 6, Z_RLE, 1, 5000},
    {"text fixed codes, flushes", true, 6, Z_FIXED, 1, 3000},
    {"events level 1", false, 1, Z_DEFAULT_STRATEGY, 1, 0},
    {"events level 9", false, 9, Z_DEFAULT_STRATEGY, 1, 0},
    {"events Huffman only, flushes", false, 6, Z_HUFFMAN_ONLY, 1, 6000},
};

std::string compressed_case(const Case& c) {
  const std::string data = c.text ? text_data(40000) : disc::event_data(40000, 3);
  return deflated(data, c.level, c.strategy, c.mem_level, c.flush_every);
}

// Where the search takes a block that starts at `block.bit`, and where
// to look on past it.  A dynamic block: there; on from the next bit.  A
// stored block's header reads the same (BTYPE 00, zero padding, LEN and
// NLEN) from a bit or two before it when the bits there and its BFINAL
// are zero, and from the zero bits after it, and zeros in LEN and NLEN
// can be read as padding: looked on from after its NLEN.
struct Places {
  uint64_t first, resume;
};
Places places_of(const std::string& compressed, const BlockStart& block) {
  if (block.type != kStored) return {block.bit, block.bit + 1};
  const uint64_t len = (block.bit + 3 + 7) / 8 * 8;
  uint64_t first = block.bit;
  while (first > 0 && bit_of(compressed, first) == 0 && (first - 1 + 3 + 7) / 8 * 8 == len) --first;
  return {first, len + 32};
}

// From each block start that is not fixed-Huffman, and from just after
// the one before, the search stops exactly there; fixed blocks are passed.
TEST(BlockFinderTest, FindsEachDynamicAndStoredBlockOfZlibsOutputExactly) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string compressed = compressed_case(c);
    const auto* data = reinterpret_cast<const unsigned char*>(compressed.data());
    const uint64_t end = compressed.size() * 8;
    const std::vector<BlockStart> starts = block_starts(compressed);
    ASSERT_GE(starts.size(), 3u);
    int fixed = 0;
    uint64_t from = 0;
    for (const BlockStart& block : starts) {
      if (block.type == kFixed) {
        ++fixed;
        continue;
      }
      SCOPED_TRACE("block at bit " + std::to_string(block.bit));
      const Places places = places_of(compressed, block);
      const uint64_t taken = std::max(from, places.first);
      EXPECT_EQ(disc::find_block_start(data, compressed.size(), from, end), taken);
      EXPECT_EQ(disc::find_block_start(data, compressed.size(), block.bit, block.bit + 1), block.bit);
      // With `to` there, nothing is taken before it.
      EXPECT_EQ(disc::find_block_start(data, compressed.size(), from, taken), taken);
      from = places.resume;
    }
    if (c.strategy == Z_FIXED) {
      EXPECT_GT(fixed, 0);
    }
    EXPECT_EQ(disc::find_block_start(data, compressed.size(), from, end), end);
  }
}

// A zlib header changed where its validity lies is no longer taken.
TEST(BlockFinderTest, RefusesZlibsHeadersWhereTheyAreMadeInvalid) {
  int dynamic_seen = 0, stored_seen = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string compressed = compressed_case(c);
    for (const BlockStart& s : block_starts(compressed)) {
      if (s.type == kFixed) continue;
      SCOPED_TRACE("block at bit " + std::to_string(s.bit));
      const auto refused = [&](const std::string& damaged) {
        const auto* data = reinterpret_cast<const unsigned char*>(damaged.data());
        return disc::find_block_start(data, damaged.size(), s.bit, s.bit + 1) == s.bit + 1;
      };
      std::vector<uint64_t> flips;  // each makes the header invalid
      if (s.type == kDynamic) {
        ++dynamic_seen;
        flips.push_back(s.bit + 1);  // BTYPE 11
        unsigned hclen = 0;
        for (int i = 0; i < 4; ++i) hclen |= bit_of(compressed, s.bit + 13 + i) << i;
        // Any one of the code-length code's lengths changed: over- or under-subscribed.
        for (uint64_t bit = s.bit + 17; bit < s.bit + 17 + 3 * (hclen + 4); ++bit) flips.push_back(bit);
      } else {
        ++stored_seen;
        const uint64_t len = (s.bit + 3 + 7) / 8 * 8;
        for (int i = 0; i < 32; ++i) flips.push_back(len + i);                  // LEN and NLEN disagree
        for (uint64_t bit = s.bit + 3; bit < len; ++bit) flips.push_back(bit);  // padding not zero
      }
      for (const uint64_t bit : flips) EXPECT_TRUE(refused(with_bit_flipped(compressed, bit))) << "bit " << bit << " flipped";
      // HLIT or HDIST of 30 or 31.
      if (s.type == kDynamic) {
        std::string damaged = compressed;
        for (int i = 1; i < 5; ++i) damaged[(s.bit + 3 + i) / 8] |= static_cast<char>(1 << ((s.bit + 3 + i) % 8));
        EXPECT_TRUE(refused(damaged)) << "HLIT 30";
        damaged = compressed;
        for (int i = 1; i < 5; ++i) damaged[(s.bit + 8 + i) / 8] |= static_cast<char>(1 << ((s.bit + 8 + i) % 8));
        EXPECT_TRUE(refused(damaged)) << "HDIST 30";
      }
    }
  }
  EXPECT_GT(dynamic_seen, 20);
  EXPECT_GT(stored_seen, 5);
}

// Dynamic headers made by hand, for the rules zlib's deflate never
// meets: code lengths 0, 1, 8 and 9 sent with a complete code-length code
// that uses every length 1 to 7 (two 7s, one of them the last of the 19)
// and all 19 lengths.
struct BitWriter {
  std::string bytes;
  uint64_t bits = 0;
  void put(unsigned value, int count) {  // low bit first
    for (int i = 0; i < count; ++i, ++bits) {
      if (bits % 8 == 0) bytes += '\0';
      if ((value >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | 1 << (bits % 8));
    }
  }
  void put_code(unsigned code, int count) {  // top bit first
    for (int i = count - 1; i >= 0; --i) put((code >> i) & 1, 1);
  }
};

// BFINAL 1, BTYPE 10, then `hlit`, `hdist`, HCLEN 15 and the lengths.
BitWriter dynamic_header(unsigned hlit, unsigned hdist, const std::vector<int>& lengths) {
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  // The code-length code by symbol: 8, 9, 0, 1 get the canonical codes
  // 0, 10, 110, 1110; then 7, 6, 10 and 15 complete it.
  static const int kCodeLength[19] = {3, 4, 0, 0, 0, 0, 6, 5, 1, 2, 7, 0, 0, 0, 0, 7, 0, 0, 0};
  struct Code {
    unsigned code;
    int bits;
  };
  Code code_of[16] = {};
  code_of[8] = {0b0, 1};
  code_of[9] = {0b10, 2};
  code_of[0] = {0b110, 3};
  code_of[1] = {0b1110, 4};
  BitWriter w;
  w.put(1, 1);  // BFINAL
  w.put(2, 2);  // BTYPE
  w.put(hlit, 5);
  w.put(hdist, 5);
  w.put(15, 4);  // HCLEN: all 19 lengths
  for (const int symbol : kOrder) w.put(static_cast<unsigned>(kCodeLength[symbol]), 3);
  for (const int len : lengths) w.put_code(code_of[len].code, code_of[len].bits);
  return w;
}

// `count` lengths `len`.
std::vector<int> repeated(int len, size_t count) { return std::vector<int>(count, len); }
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BlockFinderTest, DynamicHeadersTakenByZlibsRules) {
  // 226 lengths 8 and 60 lengths 9: a complete code of 286 symbols.
  const std::vector<int> literals = repeated(8, 226) + repeated(9, 60);
  const struct {
    const char* name;
    unsigned hlit, hdist;
    std::vector<int> lengths;  // literal/length, then distance
    bool taken;
  } kHeaders[] = {
      {"two distance codes", 29, 1, literals + repeated(1, 2), true},
      {"one distance code of length 1", 29, 0, literals + repeated(1, 1), true},
      {"no distance code", 29, 0, literals + repeated(0, 1), true},
      {"one distance code of length 8", 29, 0, literals + repeated(8, 1), false},
      {"three distance codes of length 1", 29, 2, literals + repeated(1, 3), false},
      {"literal/length code half full, with 128 symbols", 0, 1, repeated(0, 129) + repeated(8, 128) + repeated(1, 2), false},
      {"only an end-of-block code", 0, 0, repeated(0, 256) + repeated(1, 1) + repeated(0, 1), true},
      {"287 literal/length codes (HLIT 30)", 30, 1, repeated(8, 225) + repeated(9, 62) + repeated(1, 2), false},
      {"no end-of-block code", 29, 1, repeated(8, 227) + repeated(9, 29) + repeated(0, 1) + repeated(9, 29) + repeated(1, 2), false},
      {"literal/length code incomplete", 29, 1, repeated(8, 226) + repeated(9, 59) + repeated(0, 1) + repeated(1, 2), false},
  };
  for (const auto& h : kHeaders) {
    SCOPED_TRACE(h.name);
    const BitWriter header = dynamic_header(h.hlit, h.hdist, h.lengths);
    const auto* data = reinterpret_cast<const unsigned char*>(header.bytes.data());
    EXPECT_EQ(disc::find_block_start(data, header.bytes.size(), 0, 1), h.taken ? 0u : 1u);
    // One byte short, the header runs past the end.
    EXPECT_EQ(disc::find_block_start(data, header.bytes.size() - 1, 0, 1), 1u);
    // Far from the end of the data, the same.
    const std::string followed = header.bytes + std::string(1024, '\0');
    EXPECT_EQ(disc::find_block_start(reinterpret_cast<const unsigned char*>(followed.data()), followed.size(), 0, 1),
              h.taken ? 0u : 1u);
  }
}

// A dynamic header with a code-length code of its own: `cl_lengths` the
// first HCLEN + 4 code-length lengths as sent, `lengths` the code lengths
// that follow, each sent as itself (no runs).
BitWriter header_with_code(unsigned hlit, unsigned hdist, const std::vector<int>& cl_lengths, const std::vector<int>& lengths) {
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  int length_of[19] = {};
  for (size_t i = 0; i < cl_lengths.size(); ++i) length_of[kOrder[i]] = cl_lengths[i];
  // Canonical codes: by length, then symbol.
  unsigned code_of[19] = {}, code = 0;
  for (int len = 1; len <= 7; ++len, code <<= 1)
    for (int symbol = 0; symbol < 19; ++symbol)
      if (length_of[symbol] == len) code_of[symbol] = code++;
  BitWriter w;
  w.put(1, 1);  // BFINAL
  w.put(2, 2);  // BTYPE
  w.put(hlit, 5);
  w.put(hdist, 5);
  w.put(static_cast<unsigned>(cl_lengths.size() - 4), 4);
  for (const int len : cl_lengths) w.put(static_cast<unsigned>(len), 3);
  for (const int len : lengths) {
    EXPECT_GT(length_of[len], 0) << "length " << len << " has no code";
    w.put_code(code_of[len], length_of[len]);
  }
  return w;
}

// Code-length codes that can, or cannot, give a literal/length code zlib
// takes: the fewest code-length lengths, and none for lengths 1 to 8.
TEST(BlockFinderTest, DynamicHeadersByTheirCodeLengthCode) {
  const struct {
    const char* name;
    unsigned hlit;
    std::vector<int> cl_lengths;  // as sent: for 16, 17, 18, 0, 8, 7, 9, 6, 10, ...
    std::vector<int> lengths;     // literal/length, then one distance length
    bool taken;
  } kHeaders[] = {
      {"HCLEN 1, lengths 0 and 8 only: 256 codes of length 8", 0, {0, 0, 0, 1, 1}, repeated(0, 1) + repeated(8, 256) + repeated(0, 1), true},
      {"HCLEN 0, length 0 only: no end-of-block code", 0, {2, 2, 2, 2}, repeated(0, 258), false},
      {"lengths 0, 9 and 10 only: never complete", 29, {0, 0, 0, 1, 0, 0, 2, 0, 2}, repeated(9, 286) + repeated(0, 1), false},
      {"lengths 0, 8 and 9: 255 codes of length 8, 2 of 9", 0, {0, 0, 0, 1, 2, 0, 2}, repeated(8, 255) + repeated(9, 2) + repeated(0, 1), true},
  };
  for (const auto& h : kHeaders) {
    SCOPED_TRACE(h.name);
    const std::string bytes = header_with_code(h.hlit, 0, h.cl_lengths, h.lengths).bytes + std::string(1024, '\0');
    EXPECT_EQ(disc::find_block_start(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, 1), h.taken ? 0u : 1u);
  }
}

// Stored headers made by hand at each bit of a byte; cut where a header
// would run past the end; the range's edges.
TEST(BlockFinderTest, StoredHeadersAtEveryBitAndTheEdgesOfTheRange) {
  for (unsigned shift = 0; shift < 16; ++shift) {
    SCOPED_TRACE("header at bit " + std::to_string(shift));
    // A byte of ones before the header (BTYPE 11 there: nothing taken),
    // then BFINAL 1, BTYPE 00, zero padding, LEN 5, NLEN.
    std::string bytes(8, '\0');
    bytes[0] = static_cast<char>(0xff);
    const uint64_t at = 8 + shift;
    bytes[at / 8] = static_cast<char>(bytes[at / 8] | 1 << (at % 8));
    const size_t len = static_cast<size_t>((at + 3 + 7) / 8);
    bytes.resize(len + 4 + 5, 'x');
    bytes.replace(len, 4, std::string{5, 0, static_cast<char>(~5), static_cast<char>(0xff)});
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    EXPECT_EQ(disc::find_block_start(data, bytes.size(), 0, bytes.size() * 8), at);
    EXPECT_EQ(disc::find_block_start(data, bytes.size(), at, at + 1), at);
    // Cut inside NLEN: no longer taken; `to` past the end is the end.
    EXPECT_EQ(disc::find_block_start(data, len + 3, 0, 1 << 20), (len + 3) * 8);
    // From past `to`: `to`.
    EXPECT_EQ(disc::find_block_start(data, bytes.size(), at + 5, at), at);
  }
}

}  // namespace
