// The marker decoder against zlib's inflate: deflate data built by hand
// (every block type, every length and distance symbol, code lengths 1 to
// 15, copies into the window and copies of them) and data that zlib
// compressed, decoded from bit 0 after a known window and from block
// starts inside with the window unknown; once the markers are replaced
// with the true window, the bytes, the end and the verdict are zlib's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "deflate/marker_inflate.h"
#include "event_data.h"
#include "marker_oracle.h"
#include "test_support.h"
#include "text_data.h"

namespace {

using disc::MarkerInflate;
using disc_test::noise;
using Status = MarkerInflate::Status;
using disc_test::Decoded;
using disc_test::Drive;
using disc_test::Ours;
using disc_test::our_inflate;
using disc_test::true_marker_end;
using disc_test::zlib_inflate;

// ---- deflate data written by hand ----

unsigned reversed(unsigned code, unsigned bits) {
  unsigned r = 0;
  for (unsigned i = 0; i < bits; ++i, code >>= 1) r = r << 1 | (code & 1);
  return r;
}

struct BitWriter {
  std::string bytes;
  uint64_t acc = 0;
  unsigned n = 0;
  void put(uint32_t value, unsigned bits) {
    acc |= uint64_t{value} << n;
    for (n += bits; n >= 8; n -= 8, acc >>= 8) bytes.push_back(static_cast<char>(acc & 0xff));
  }
  void align() {
    if (n) put(0, 8 - n);
  }
  std::string done() {
    align();
    return bytes;
  }
};

// A canonical Huffman code from its lengths.
struct HuffmanCode {
  std::vector<unsigned> lengths, codes;
  explicit HuffmanCode(std::vector<unsigned> lens) : lengths(std::move(lens)), codes(lengths.size()) {
    unsigned count[16] = {}, next[16] = {};
    for (unsigned len : lengths) ++count[len];
    count[0] = 0;
    for (unsigned len = 1, code = 0; len < 16; ++len) next[len] = code = (code + count[len - 1]) << 1;
    for (size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s]) codes[s] = next[lengths[s]]++;
  }
  void put(BitWriter& w, unsigned symbol) const {
    EXPECT_NE(lengths.at(symbol), 0u) << "symbol " << symbol << " has no code";
    w.put(reversed(codes[symbol], lengths[symbol]), lengths[symbol]);
  }
};

const unsigned kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const unsigned kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const unsigned kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A literal (length 0), or a copy.
struct Token {
  unsigned literal_or_length;
  unsigned distance = 0;
};
Token literal(unsigned byte) { return {byte}; }
Token copy(unsigned length, unsigned distance) { return {length, distance}; }

void put_tokens(BitWriter& w, const HuffmanCode& lit, const HuffmanCode& dist, const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    if (t.distance == 0) {
      lit.put(w, t.literal_or_length);
      continue;
    }
    unsigned s = 28;
    if (t.literal_or_length < 258)
      while (kLengthBase[s] > t.literal_or_length) --s;
    lit.put(w, 257 + s);
    w.put(t.literal_or_length - kLengthBase[s], kLengthExtra[s]);
    unsigned d = 29;
    while (kDistanceBase[d] > t.distance) --d;
    dist.put(w, d);
    w.put(t.distance - kDistanceBase[d], kDistanceExtra[d]);
  }
  lit.put(w, 256);
}

HuffmanCode fixed_literals() {
  std::vector<unsigned> lens(288);
  for (unsigned i = 0; i < 288; ++i) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return HuffmanCode(lens);
}
HuffmanCode fixed_distances() { return HuffmanCode(std::vector<unsigned>(32, 5)); }

// A final block's first fields: BFINAL and BTYPE; for a dynamic block,
// HLIT, HDIST and HCLEN as the counts they stand for.
void final_block_type(BitWriter& w, unsigned type) {
  w.put(1, 1);
  w.put(type, 2);
}
void dynamic_counts(BitWriter& w, unsigned nlen, unsigned ndist, unsigned ncode) {
  final_block_type(w, 2);
  w.put(nlen - 257, 5);
  w.put(ndist - 1, 5);
  w.put(ncode - 4, 4);
}

void stored_block(BitWriter& w, bool final, const std::string& bytes) {
  w.put(final, 1);
  w.put(0, 2);
  w.align();
  w.put(static_cast<uint32_t>(bytes.size()), 16);
  w.put(static_cast<uint32_t>(bytes.size()) ^ 0xffff, 16);
  for (char c : bytes) w.put(static_cast<unsigned char>(c), 8);
}

void fixed_block(BitWriter& w, bool final, const std::vector<Token>& tokens) {
  w.put(final, 1);
  w.put(1, 2);
  put_tokens(w, fixed_literals(), fixed_distances(), tokens);
}

// A dynamic header: `lengths` (literal/length then distance code lengths)
// sent one code-length symbol each, with a code length code of 4 bits for
// 0 to 15.
void dynamic_header(BitWriter& w, bool final, const std::vector<unsigned>& lit, const std::vector<unsigned>& dist) {
  w.put(final, 1);
  w.put(2, 2);
  w.put(static_cast<uint32_t>(lit.size() - 257), 5);
  w.put(static_cast<uint32_t>(dist.size() - 1), 5);
  w.put(19 - 4, 4);
  for (int i = 0; i < 19; ++i) w.put(i < 3 ? 0 : 4, 3);  // 16, 17, 18 unused
  // Code length code: symbols 0..15, 4 bits each, in canonical order.
  for (unsigned len : lit) w.put(reversed(len, 4), 4);
  for (unsigned len : dist) w.put(reversed(len, 4), 4);
}

void dynamic_block(BitWriter& w, bool final, const std::vector<unsigned>& lit, const std::vector<unsigned>& dist,
                   const std::vector<Token>& tokens) {
  dynamic_header(w, final, lit, dist);
  put_tokens(w, HuffmanCode(lit), HuffmanCode(dist), tokens);
}

// Every length and distance symbol with its least and greatest extra
// bits, every length from 3 to 258, and the farthest copy.
std::vector<Token> every_copy() {
  std::vector<Token> tokens;
  for (unsigned len = 3; len <= 258; ++len) tokens.push_back(copy(len, 1 + len % 7));
  for (unsigned d = 0; d < 30; ++d) {
    tokens.push_back(copy(3 + d, kDistanceBase[d]));
    tokens.push_back(copy(258 - d, kDistanceBase[d] + (1u << kDistanceExtra[d]) - 1));
  }
  tokens.push_back(copy(258, 32768));
  for (unsigned b = 0; b < 256; b += 37) tokens.push_back(literal(b));
  return tokens;
}

// Code lengths using every symbol: 226 of 8 bits and 60 of 9; 2 distance
// codes of 4 bits and 28 of 5.
std::vector<unsigned> all_literal_lengths() {
  std::vector<unsigned> lens(286, 8);
  for (unsigned i = 0; i < 60; ++i) lens[3 + i * 4] = 9;
  return lens;
}
std::vector<unsigned> all_distance_lengths() {
  std::vector<unsigned> lens(30, 5);
  lens[0] = lens[29] = 4;
  return lens;
}

// Literals 'a'.. with code lengths 1 to 14, end-of-block and the length
// symbol 257 of 15 bits: every code length.
std::vector<unsigned> deep_literal_lengths() {
  std::vector<unsigned> lens(258, 0);
  for (unsigned i = 0; i < 14; ++i) lens['a' + i] = i + 1;
  lens[256] = lens[257] = 15;
  return lens;
}

// The block boundaries zlib finds from bit 0 (no window), as it stops at
// each (Z_BLOCK): the bit, and the output before it.
std::vector<std::pair<uint64_t, size_t>> zlib_boundaries(const std::string& data) {
  std::vector<std::pair<uint64_t, size_t>> places;
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::vector<unsigned char> out(1 << 16);
  uint64_t next = 0;
  bool at_boundary = true;
  for (int code = Z_OK; code == Z_OK;) {
    if (at_boundary && (places.empty() || places.back().first != next)) places.emplace_back(next, z.total_out);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    code = inflate(&z, Z_BLOCK);
    EXPECT_TRUE(code == Z_OK || code == Z_STREAM_END) << code;
    at_boundary = code == Z_OK && (z.data_type & 128) && !(z.data_type & 64);
    next = z.total_in * 8 - (z.data_type & 63);
  }
  inflateEnd(&z);
  return places;
}


void expect_same(const disc_test::Decoded& zlib, const disc_test::Ours& ours, const std::string& what) {
  EXPECT_EQ(disc_test::marker_difference(zlib, ours), "") << what;
}

struct Shape {
  const char* name;
  std::string data;
};

std::vector<Shape> hand_built_shapes() {
  std::vector<Shape> shapes;
  auto add = [&shapes](const char* name, BitWriter& w) { shapes.push_back({name, w.done()}); };
  {
    BitWriter w;
    stored_block(w, false, "");
    stored_block(w, false, noise(65535, 3));
    stored_block(w, true, "stored");
    add("stored blocks, empty and longest", w);
  }
  {
    BitWriter w;
    fixed_block(w, true, every_copy());
    add("fixed: every length and distance symbol", w);
  }
  {
    BitWriter w;
    dynamic_block(w, true, all_literal_lengths(), all_distance_lengths(), every_copy());
    add("dynamic: every symbol coded", w);
  }
  {
    BitWriter w;
    std::vector<Token> tokens;
    for (unsigned i = 0; i < 14; ++i) tokens.push_back(literal('a' + i));
    tokens.push_back(copy(3, 1));
    dynamic_block(w, true, deep_literal_lengths(), {1}, tokens);  // one distance code of 1 bit
    add("dynamic: code lengths 1 to 15, one distance code", w);
  }
  {
    BitWriter w;
    std::vector<unsigned> lit(257, 0);
    lit['x'] = 1;
    lit[256] = 1;
    dynamic_block(w, false, lit, {0}, {literal('x'), literal('x')});  // no distance code at all
    std::vector<unsigned> only_end(257, 0);
    only_end[256] = 1;  // a single literal/length code of 1 bit
    dynamic_block(w, false, only_end, {0}, {});
    fixed_block(w, true, {literal('y')});
    add("dynamic: no distance code; only end-of-block", w);
  }
  {
    // Copies into the window, and copies of those copies (markers copied
    // again), then the window's bytes farther back still.
    BitWriter w;
    fixed_block(w, false, {copy(258, 32768), copy(258, 1), copy(100, 300), literal('z'), copy(258, 516)});
    std::vector<Token> tokens;
    for (unsigned i = 0; i < 200; ++i) tokens.push_back(copy(258, 32768 - i * 97));
    tokens.push_back(copy(4, 2));
    tokens.push_back(copy(5, 3));
    dynamic_block(w, true, all_literal_lengths(), all_distance_lengths(), tokens);
    add("copies of the window and of copies of it", w);
  }
  return shapes;
}

// ---- the tests ----

TEST(MarkerInflate, HandBuiltShapesGiveZlibsBytesAfterAKnownWindow) {
  const std::string window = noise(disc::kWindowSize, 7);
  for (const Shape& shape : hand_built_shapes()) {
    const Decoded zlib = zlib_inflate(shape.data, 0, window);
    ASSERT_TRUE(zlib.ended) << shape.name << ": " << zlib.message;
    expect_same(zlib, our_inflate(shape.data, 0, window), shape.name);
    // The same with little output room (copies reaching back across the
    // buffer's start) and the input coming a few bytes at a time.
    Drive small;
    small.capacity = disc::kWindowSize + 300;
    small.piece = 7;
    expect_same(zlib, our_inflate(shape.data, 0, window, small), std::string(shape.name) + ", in pieces");
  }
}

// Data zlib compressed, in many blocks: from every block start with the
// window unknown, the bytes zlib gives from there once the markers are
// replaced with the bytes before; a stop asked for at a bit ends at the
// first block end at or after it.
TEST(MarkerInflate, FromBlockStartsWithTheWindowUnknown) {
  const struct {
    const char* name;
    std::string data;
    int level, strategy, mem_level;
  } kinds[] = {
      {"text, level 6", disc::prose_data(600000, 1), 6, Z_DEFAULT_STRATEGY, 2},
      {"events, level 9", disc::event_data(400000, 2), 9, Z_DEFAULT_STRATEGY, 1},
      {"logs, level 1", disc::log_data(600000, 3), 1, Z_DEFAULT_STRATEGY, 2},
      {"records, fixed codes", disc::record_data(200000, 4), 6, Z_FIXED, 2},
      {"events, Huffman only", disc::event_data(200000, 5), 6, Z_HUFFMAN_ONLY, 1},
      {"text, run lengths", disc::prose_data(200000, 6), 6, Z_RLE, 1},
      {"random, stored", noise(200000, 8), 0, Z_DEFAULT_STRATEGY, 8},
  };
  for (const auto& kind : kinds) {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, kind.level, Z_DEFLATED, -15, kind.mem_level, kind.strategy), Z_OK);
    std::string deflated(deflateBound(&z, kind.data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kind.data.data()));
    z.avail_in = static_cast<uInt>(kind.data.size());
    z.next_out = reinterpret_cast<Bytef*>(&deflated[0]);
    z.avail_out = static_cast<uInt>(deflated.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    deflated.resize(z.total_out);
    deflateEnd(&z);
    const auto places = zlib_boundaries(deflated);
    const uint64_t end_bit = zlib_inflate(deflated, 0, "").end_bit;
    ASSERT_GE(places.size(), 4u) << kind.name;
    size_t tried = 0;
    for (size_t i = 0; i < places.size(); i += 1 + places.size() / 12, ++tried) {
      const auto [bit, at] = places[i];
      const std::string what = std::string(kind.name) + ", from bit " + std::to_string(bit);
      const std::string window = kind.data.substr(at < 32768 ? 0 : at - 32768, std::min<size_t>(at, 32768));
      Decoded zlib;
      zlib.ended = true;
      zlib.bytes = kind.data.substr(at);
      zlib.end_bit = end_bit;
      expect_same(zlib, our_inflate(deflated, bit, window), what);
      // Stopping at every block end and whenever a little output is made.
      Drive often;
      often.capacity = disc::kWindowSize + 2000;
      often.stop.block_end_bit = 0;
      often.every_block = true;
      expect_same(zlib, our_inflate(deflated, bit, window, often), what + ", stopping often");
      if (i + 2 < places.size()) {
        Drive drive;
        drive.stop.block_end_bit = places[i + 1].first + 1;  // just past the next boundary
        const Ours stopped = our_inflate(deflated, bit, window, drive);
        EXPECT_EQ(stopped.status, Status::kStopped) << what;
        EXPECT_EQ(stopped.decoded.end_bit, places[i + 2].first) << what;
        EXPECT_EQ(stopped.block_end_bit, places[i + 2].first) << what;
        EXPECT_TRUE(stopped.decoded.bytes == kind.data.substr(at, places[i + 2].second - at)) << what;
      }
      // Asked to stop where 32 KiB free of markers comes before.
      Drive clean;
      clean.stop.clean_window = true;
      const Ours handover = our_inflate(deflated, bit, window, clean);
      if (handover.status == Status::kStopped) {
        EXPECT_GE(handover.symbols.size() - true_marker_end(handover.symbols), disc::kWindowSize) << what;
        EXPECT_TRUE(std::find(places.begin(), places.end(), std::make_pair(handover.decoded.end_bit, at + handover.symbols.size())) !=
                    places.end())
            << what;
      } else {
        EXPECT_EQ(handover.status, Status::kFinalBlock) << what;
      }
    }
    EXPECT_GE(tried, 4u);
  }
}

// Headers that zlib rejects, each with zlib's message; ours the same.
TEST(MarkerInflate, RejectsTheHeadersZlibRejects) {
  struct Case {
    const char* message;
    std::string data;
  };
  std::vector<Case> cases;
  auto add = [&cases](const char* message, BitWriter& w) { cases.push_back({message, w.done()}); };
  const std::vector<unsigned> lit = all_literal_lengths(), dist = all_distance_lengths();
  {
    BitWriter w;
    final_block_type(w, 3);
    w.put(0, 16);
    add("invalid block type", w);
  }
  {
    BitWriter w;
    final_block_type(w, 0);
    w.align();
    w.put(5, 16);
    w.put(5, 16);
    w.put(0, 32);
    add("invalid stored block lengths", w);
  }
  for (const auto& [nlen, ndist] : {std::pair<unsigned, unsigned>{287, 30}, {286, 31}}) {
    BitWriter w;
    dynamic_counts(w, nlen, ndist, 4);
    w.put(0, 32);
    add("too many length or distance symbols", w);
  }
  // Code length codes: over-subscribed, incomplete, a single code.
  for (const std::vector<unsigned>& cl :
       {std::vector<unsigned>{0, 0, 0, 1, 1, 1}, std::vector<unsigned>{0, 0, 0, 4, 4, 4, 4}, std::vector<unsigned>{0, 0, 0, 1}}) {
    BitWriter w;
    dynamic_counts(w, 257, 1, static_cast<unsigned>(cl.size()));
    for (unsigned len : cl) w.put(len, 3);
    w.put(0, 32);
    w.put(0, 32);
    add("invalid code lengths set", w);
  }
  {
    // No code length code at all: zlib reads every length as 0.
    BitWriter w;
    dynamic_counts(w, 257, 1, 4);
    w.put(0, 12);
    for (int i = 0; i < 40; ++i) w.put(0, 8);
    add("invalid code -- missing end-of-block", w);
  }
  // Repeats: 16 first, and a run past the last length.
  for (unsigned first_symbol : {16u, 18u}) {
    BitWriter w;
    dynamic_counts(w, 257, 1, 19);
    const unsigned cl[19] = {2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0};  // 16 17 18 and 1
    for (unsigned len : cl) w.put(len, 3);
    // Canonical codes of 2 bits: 1 -> 00, 16 -> 01, 17 -> 10, 18 -> 11.
    const HuffmanCode code({0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2});
    if (first_symbol == 16) {
      code.put(w, 16);
      w.put(0, 2);
    } else {
      for (int i = 0; i < 2; ++i) {
        code.put(w, 18);
        w.put(127, 7);  // 138 zeros, twice: 276 of 258
      }
    }
    w.put(0, 32);
    add("invalid bit length repeat", w);
  }
  {
    BitWriter w;
    std::vector<unsigned> no_end = lit;
    no_end[256] = 0;
    dynamic_header(w, true, no_end, dist);
    add("invalid code -- missing end-of-block", w);
  }
  {
    BitWriter w;
    std::vector<unsigned> incomplete(257, 0);
    incomplete['a'] = incomplete['b'] = incomplete[256] = 2;
    dynamic_header(w, true, incomplete, dist);
    add("invalid literal/lengths set", w);
  }
  {
    BitWriter w;
    std::vector<unsigned> over = lit;
    over[0] = 7;
    dynamic_header(w, true, over, dist);
    add("invalid literal/lengths set", w);
  }
  for (const std::vector<unsigned>& d : {std::vector<unsigned>{2, 2}, std::vector<unsigned>{2}, std::vector<unsigned>{1, 1, 1}}) {
    BitWriter w;
    dynamic_header(w, true, lit, d);
    add("invalid distances set", w);
  }
  {
    BitWriter w;
    final_block_type(w, 1);
    fixed_literals().put(w, 286);
    w.put(0, 16);
    add("invalid literal/length code", w);
  }
  {
    BitWriter w;
    final_block_type(w, 1);
    fixed_literals().put(w, 257);
    fixed_distances().put(w, 30);
    w.put(0, 16);
    add("invalid distance code", w);
  }
  {
    // Only end-of-block, one bit: the other bit is no code.
    BitWriter w;
    std::vector<unsigned> only_end(257, 0);
    only_end[256] = 1;
    dynamic_header(w, true, only_end, {0});
    w.put(1, 1);
    w.put(0, 16);
    add("invalid literal/length code", w);
  }
  {
    // A copy with no distance code.
    BitWriter w;
    std::vector<unsigned> with_length(258, 0);
    with_length[256] = with_length[257] = 1;
    dynamic_header(w, true, with_length, {0});
    HuffmanCode(with_length).put(w, 257);
    w.put(0, 16);
    add("invalid distance code", w);
  }
  const std::string window = noise(disc::kWindowSize, 9);
  for (const Case& c : cases) {
    const Decoded zlib = zlib_inflate(c.data, 0, window);
    ASSERT_TRUE(zlib.data_error) << c.message;
    ASSERT_EQ(zlib.message, c.message);
    expect_same(zlib, our_inflate(c.data, 0, window), c.message);
  }
}

// A stream cut anywhere, the input said to be complete: never an end,
// only what zlib gives up to the cut.
TEST(MarkerInflate, CutStreamsEndAsZlibsDo) {
  const std::string window = noise(disc::kWindowSize, 5);
  for (const Shape& shape : hand_built_shapes()) {
    const std::string& data = shape.data;
    for (size_t cut = 0; cut < data.size(); cut += 1 + data.size() / 97) {
      const std::string part = data.substr(0, cut);
      const Decoded zlib = zlib_inflate(part, 0, window);
      const Ours ours = our_inflate(part, 0, window);
      const std::string what = std::string(shape.name) + ", cut at " + std::to_string(cut);
      EXPECT_FALSE(ours.decoded.ended) << what;
      EXPECT_FALSE(ours.decoded.data_error) << what << ": " << ours.decoded.message;
      EXPECT_EQ(ours.decoded.message, std::string("unexpected end of input")) << what;
      EXPECT_TRUE(ours.decoded.bytes == zlib.bytes) << what << ": " << ours.decoded.bytes.size() << " " << zlib.bytes.size();
    }
  }
}

TEST(MarkerInflate, ReplacingMarkers) {
  const std::string window = noise(disc::kWindowSize, 11);
  const auto* w = reinterpret_cast<const unsigned char*>(window.data());
  std::vector<uint16_t> symbols = {'a', 0, 255, disc::kMarkerBase, 65535, 65535 - 99, 'b'};
  std::vector<unsigned char> out(symbols.size());
  ASSERT_TRUE(disc::replace_markers(symbols.data(), symbols.size(), w, window.size(), out.data()));
  EXPECT_EQ(out, (std::vector<unsigned char>{'a', 0, 255, w[0], w[32767], w[32767 - 99], 'b'}));
  // A shorter window: its last 100 bytes name the markers from 65536 - 100.
  ASSERT_TRUE(disc::replace_markers(symbols.data() + 4, 2, w + 32768 - 100, 100, out.data()));
  EXPECT_EQ(out[0], w[32767]);
  EXPECT_EQ(out[1], w[32767 - 99]);
  EXPECT_FALSE(disc::replace_markers(symbols.data(), symbols.size(), w + 32768 - 100, 100, out.data()));
  // In place, over the symbols' own memory.
  std::vector<uint16_t> in_place = symbols;
  ASSERT_TRUE(disc::replace_markers(in_place.data(), in_place.size(), w, window.size(),
                                    reinterpret_cast<unsigned char*>(in_place.data())));
  EXPECT_EQ(0, std::memcmp(in_place.data(), std::vector<unsigned char>({'a', 0, 255, w[0], w[32767], w[32767 - 99], 'b'}).data(), 7));
}

}  // namespace
