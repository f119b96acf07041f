// Our bzip2 block decoder held to libbz2: the blocks the tools write, of
// data that reaches each stage's edges, decoded to the same bytes; damaged
// and hand-altered blocks declined wherever libbz2 fails them.
#ifdef DISC_HAVE_BZIP2
#include "formats/bzip2_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "format_fixtures.h"
#include "formats/bzip2_blocks.h"
#include "formats/bzip2_crc.h"
#include "test_support.h"

namespace {

using disc::Bzip2BlockBuffers;
using disc::Bzip2BlockResult;
using disc::Bzip2Mark;
using disc_test::noise;

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string output_of(const Bzip2BlockBuffers& buffers) {
  return std::string(reinterpret_cast<const char*>(buffers.output.data()), buffers.output.size());
}

// The marks of `file`, in order.
std::vector<Bzip2Mark> marks_of(const std::string& file) {
  std::vector<Bzip2Mark> marks(file.size() / 4 + 2);
  marks.resize(disc::find_bzip2_marks(bytes_of(file), file.size(), 0, uint64_t(file.size()) * 8, marks.data(),
                                      marks.size()));
  return marks;
}

// Our decoder and libbz2 on the range [start, end): where ours takes the
// block, libbz2 must decode it clean to the same bytes; where libbz2 does
// not, ours must decline.  Whether ours took it.
bool fast_agrees(const std::string& file, uint64_t start, uint64_t end, int level) {
  Bzip2BlockBuffers fast, slow;
  const bool took = disc::decode_bzip2_block_fast(bytes_of(file), file.size(), start, end, level, fast.fast,
                                                  fast.output);
  const Bzip2BlockResult r = disc::decode_bzip2_block_by_libbz2(bytes_of(file), file.size(), start, end, level, slow);
  if (took) {
    EXPECT_EQ(r.status, Bzip2BlockResult::kClean) << "ours took a block libbz2 fails: " << (r.error ? r.error : "");
    EXPECT_TRUE(output_of(fast) == output_of(slow)) << fast.output.size() << " bytes against " << slow.output.size();
  }
  return took;
}

// A run of `n` of byte `c`.
std::string run(size_t n, char c) { return std::string(n, c); }

TEST(Bzip2Decode, CrcIsBzip2s) {
  // The check value of this CRC (MSB-first, 0x04c11db7, ones in and out).
  EXPECT_EQ(disc::bzip2_crc(reinterpret_cast<const unsigned char*>("123456789"), 9), 0xFC891918u);
  EXPECT_EQ(disc::bzip2_crc(nullptr, 0), 0u);
  // Longer than a step of eight, and not a multiple of it.
  const std::string some = noise(1003, 1);
  uint32_t crc = 0xFFFFFFFFu;  // byte at a time, by the definition
  for (unsigned char b : some) {
    crc ^= uint32_t(b) << 24;
    for (int i = 0; i < 8; ++i) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  EXPECT_EQ(disc::bzip2_crc(bytes_of(some), some.size()), ~crc);
}

// Data that reaches the edges of each stage: every byte value, a block of
// one byte, runs around the four-alike codes' lengths (4, 5, 255 + 4,
// 259, 260) and at a block's end, long runs of the front byte (a long
// RUNA/RUNB count), a repeated pattern (whose rows form several cycles),
// blocks filled to their level's size.
std::vector<std::pair<const char*, std::string>> edge_data() {
  std::string runs_at_edges;
  for (size_t n : {1, 2, 3, 4, 5, 6, 254, 255, 256, 258, 259, 260, 263, 1000}) {
    runs_at_edges += run(n, 'a') + "b" + run(n, char(0)) + run(n, char(255));
  }
  std::string pattern;
  while (pattern.size() < 300000) pattern += "pattern of 23 bytes. ";
  std::string text_and_runs = disc_test::event_data(150000, 3) + run(70000, 'z') + disc_test::event_data(50000, 4);
  return {
      {"one byte", "x"},
      {"two bytes", "xy"},
      {"four alike: a count of 0 ends the block", run(4, 'q')},
      {"five alike", run(5, 'q')},
      {"runs around the four-alike lengths", runs_at_edges},
      {"a block of one byte repeated", run(2000000, 'r')},
      {"a repeated pattern", pattern},
      {"every byte value, blocks filled", noise(1000000, 2)},
      {"text and a long run", text_and_runs},
  };
}

TEST(Bzip2Decode, ToolsBlocksDecodeAsLibbz2Does) {
  disc_test::ScratchDir dir;
  for (const auto& [name, data] : edge_data()) {
    SCOPED_TRACE(name);
    std::vector<std::pair<std::string, int>> files;  // and their level
    for (int level : {1, 5, 9}) files.emplace_back(disc_test::bzip2_stream(data, level), level);
    disc_test::write_file("in.dat", data);
    ASSERT_EQ(std::system("lbzip2 -1 -n 2 < in.dat > lb1.bz2 && lbzip2 -9 -n 2 < in.dat > lb9.bz2"), 0)
        << "lbzip2: among the tests' packages (make test-deps)";
    files.emplace_back(disc_test::read_file("lb1.bz2"), 1);
    files.emplace_back(disc_test::read_file("lb9.bz2"), 9);
    for (const auto& [file, level] : files) {
      SCOPED_TRACE(level);
      const std::vector<Bzip2Mark> marks = marks_of(file);
      ASSERT_GE(marks.size(), 2u);
      ASSERT_TRUE(marks.back().end);
      for (size_t m = 0; m + 1 < marks.size(); ++m) {
        EXPECT_TRUE(fast_agrees(file, marks[m].bit, marks[m + 1].bit, level)) << "block " << m << " declined";
      }
    }
  }
}

// A block's fields, by their bits from its magic.
struct Fields {
  uint64_t origin = 81;     // 24 bits, after the magic, the CRC and the randomised bit
  uint64_t groups = 0;      // 3 bits, after the map of bytes used
  uint64_t selectors = 0;   // 15 bits
  uint64_t first_selector = 0;
  uint64_t lengths = 0;     // the first code's 5-bit start
};

uint64_t bits_at(const std::string& file, uint64_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i, ++at) v = v << 1 | ((static_cast<unsigned char>(file[at / 8]) >> (7 - at % 8)) & 1);
  return v;
}

Fields fields_of(const std::string& file, uint64_t start) {
  Fields f;
  f.origin += start;
  uint64_t at = start + 105;
  const uint64_t ranges = bits_at(file, at, 16);
  at += 16 + 16 * uint64_t(__builtin_popcountll(ranges));
  f.groups = at;
  f.selectors = at + 3;
  f.first_selector = at + 18;
  at = f.first_selector;
  for (uint64_t s = bits_at(file, f.selectors, 15); s > 0; --s) {
    while (bits_at(file, at++, 1)) {
    }
  }
  f.lengths = at;
  return f;
}

// `file` with the bits [at, at + n) replaced by the `width` bits of `value`.
std::string spliced(const std::string& file, uint64_t at, int n, uint64_t value, int width) {
  std::string bits;
  for (uint64_t i = 0; i < uint64_t(file.size()) * 8; ++i) bits += char('0' + bits_at(file, i, 1));
  std::string put;
  for (int b = width - 1; b >= 0; --b) put += char('0' + (b < 64 ? (value >> b) & 1 : 0));  // wider: zeros first
  bits.replace(at, static_cast<size_t>(n), put);
  while (bits.size() % 8) bits += '0';
  std::string out(bits.size() / 8, '\0');
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
  }
  return out;
}

// Bits, written from the high bit of each byte.
struct BitWriter {
  std::string bytes;
  uint64_t bits = 0;
  void put(uint64_t value, int width) {
    for (int b = width - 1; b >= 0; --b, ++bits) {
      if (bits % 8 == 0) bytes += '\0';
      if ((value >> b) & 1) bytes.back() = static_cast<char>(bytes.back() | (0x80 >> (bits % 8)));
    }
  }
};

// The symbols that code the last column `last` of a block: move-to-front
// places of the bytes used (`used`, in order), runs of the front byte as
// RUNA (0) and RUNB (1), the end of block.
std::vector<int> symbols_of(const std::string& last, const std::string& used) {
  std::string front = used;
  std::vector<int> symbols;
  size_t run = 0;
  auto end_run = [&] {  // the count in base 2 with digits 1 (RUNA) and 2 (RUNB), the lowest first
    for (; run > 0; run = (run - 1) / 2) {
      symbols.push_back(run % 2 ? 0 : 1);
      if (run % 2 == 0) --run;
    }
  };
  for (char c : last) {
    const size_t place = front.find(c);
    if (place == 0) {
      ++run;
      continue;
    }
    end_run();
    front.erase(place, 1);
    front.insert(front.begin(), c);
    symbols.push_back(static_cast<int>(place) + 1);
  }
  end_run();
  symbols.push_back(static_cast<int>(used.size()) + 1);
  return symbols;
}

// A block, hand-made, whose last column is `last` and whose original is
// row `origin`, with `crc` stored: two groups with one code, as short as
// a whole code for its symbols can be, `symbols` (those of `last` when
// empty) in it.
struct HandMade {
  std::string bytes;  // the block from bit 0, and room past it
  uint64_t bits;      // where it ends
};

HandMade hand_made_block(const std::string& last, uint32_t origin, uint32_t crc, std::vector<int> symbols = {}) {
  std::string used;
  for (int b = 0; b < 256; ++b) {
    if (last.find(static_cast<char>(b)) != std::string::npos) used += static_cast<char>(b);
  }
  if (symbols.empty()) symbols = symbols_of(last, used);
  const int count = static_cast<int>(used.size()) + 2;
  int k = 0;
  while ((2 << k) <= count) ++k;  // 2^k <= count < 2^(k+1)
  const int longer = 2 * (count - (1 << k));  // the last ones, one bit longer
  std::vector<int> lengths(static_cast<size_t>(count));
  for (int s = 0; s < count; ++s) lengths[static_cast<size_t>(s)] = s >= count - longer ? k + 1 : k;
  BitWriter w;
  w.put(disc::kBzip2BlockMagic, 48);
  w.put(crc, 32);
  w.put(0, 1);
  w.put(origin, 24);
  unsigned ranges = 0;
  for (char c : used) ranges |= 0x8000u >> (static_cast<unsigned char>(c) / 16);
  w.put(ranges, 16);
  for (int range = 0; range < 16; ++range) {
    if (!(ranges & (0x8000u >> range))) continue;
    unsigned bytes = 0;
    for (char c : used) {
      if (static_cast<unsigned char>(c) / 16 == range) bytes |= 0x8000u >> (static_cast<unsigned char>(c) % 16);
    }
    w.put(bytes, 16);
  }
  const size_t selectors = (symbols.size() + 49) / 50;
  w.put(2, 3);
  w.put(selectors, 15);
  for (size_t i = 0; i < selectors; ++i) w.put(0, 1);
  for (int g = 0; g < 2; ++g) {
    w.put(static_cast<uint64_t>(k), 5);
    int length = k;
    for (int s = 0; s < count; ++s) {
      for (; length < lengths[static_cast<size_t>(s)]; ++length) w.put(2, 2);  // one longer
      w.put(0, 1);
    }
  }
  // The canonical code: the k-bit codes in order, then the longer ones.
  for (int s : symbols) {
    const int shorter = count - longer;
    if (s < shorter) w.put(static_cast<uint64_t>(s), k);
    else w.put(static_cast<uint64_t>(2 * shorter + (s - shorter)), k + 1);
  }
  return {w.bytes + std::string(8, '\0'), w.bits};
}

// What our decoder and libbz2 make of a hand-made block.
bool fast_agrees(const HandMade& block) { return fast_agrees(block.bytes, 0, block.bits, 1); }
Bzip2BlockResult::Status libbz2_status(const HandMade& block, Bzip2BlockBuffers& buffers) {
  return disc::decode_bzip2_block_by_libbz2(bytes_of(block.bytes), block.bytes.size(), 0, block.bits, 1, buffers)
      .status;
}

TEST(Bzip2Decode, HandMadeBlocksAtTheEdgesOfWhatLibbz2Takes) {
  // 20000 times "aaaa" and a count: the text of 100000 bytes (a whole
  // block of level 1) as its sorted rows see it, "aaaa" then the count
  // ending each row's group, the original the first row.
  auto block_of_runs = [](unsigned char count, std::string* text) {
    *text = "";
    for (int i = 0; i < 20000; ++i) *text += std::string(4 + count, 'a');
    const std::string last = std::string(20000, static_cast<char>(count)) + std::string(80000, 'a');
    return hand_made_block(last, 0, disc::bzip2_crc(bytes_of(*text), text->size()));
  };
  std::string text;
  Bzip2BlockBuffers buffers;
  // Counts of 251, as encoders write: the bound of level 1 exactly.
  const HandMade most = block_of_runs(251, &text);
  ASSERT_EQ(text.size(), disc::bzip2_block_output_bound(1) - 4);
  EXPECT_TRUE(fast_agrees(most));
  ASSERT_EQ(libbz2_status(most, buffers), Bzip2BlockResult::kClean);
  EXPECT_TRUE(output_of(buffers) == text);
  // Counts of 255, which the format allows: more than the level's bound.
  const HandMade over = block_of_runs(255, &text);
  EXPECT_FALSE(fast_agrees(over));
  EXPECT_EQ(libbz2_status(over, buffers), Bzip2BlockResult::kNotBlock);

  // A small block, hand-made; then its symbols or header altered.
  const std::string small_text = "abracadabra";
  const std::string small_last = "rdarcaaaabb";  // its sorted rotations' last bytes; the original at row 2
  const uint32_t crc = disc::bzip2_crc(bytes_of(small_text), small_text.size());
  ASSERT_TRUE(fast_agrees(hand_made_block(small_last, 2, crc)));
  const std::vector<int> symbols = symbols_of(small_last, "abcdr");
  std::vector<int> long_run = {2};  // a byte, then 22 RUNA: a count past any block's
  long_run.insert(long_run.end(), 22, 0);
  long_run.push_back(6);
  const std::vector<int> no_end(symbols.begin(), symbols.end() - 1);
  const std::pair<const char*, HandMade> cases[] = {
      {"the original's row past the block", hand_made_block(small_last, 11, crc)},
      {"another row", hand_made_block(small_last, 3, crc)},
      {"a run of 22 RUNA", hand_made_block(small_last, 2, crc, long_run)},
      {"no end of block", hand_made_block(small_last, 2, crc, no_end)},
      {"four alike at the end, no count", hand_made_block("aaaa", 0, disc::bzip2_crc(bytes_of("aaaa"), 4))},
  };
  for (const auto& [name, block] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fast_agrees(block));
    EXPECT_EQ(libbz2_status(block, buffers), Bzip2BlockResult::kNotBlock);
  }

  // A last column that no text sorts to: its rows form several cycles,
  // and decoding from the original's row goes round its cycle, again and
  // again to the block's length (which that cycle's does not divide).
  const std::string mixed = "cbcbccccabacaaabbabcacaacabbabaaaccbaaaaa";
  std::string first = mixed;
  std::sort(first.begin(), first.end());
  std::vector<uint32_t> next(mixed.size());  // the k-th c of the first column to the k-th of the last
  {
    std::vector<std::vector<uint32_t>> rows_of(256);
    for (uint32_t i = 0; i < mixed.size(); ++i) rows_of[static_cast<unsigned char>(mixed[i])].push_back(i);
    std::vector<size_t> taken(256);
    for (size_t j = 0; j < first.size(); ++j) {
      const unsigned char c = static_cast<unsigned char>(first[j]);
      next[j] = rows_of[c][taken[c]++];
    }
  }
  auto walk_from = [&](uint32_t origin) {
    std::string walked;
    for (uint32_t r = origin; walked.size() < mixed.size(); r = next[r]) walked += first[r];
    return walked;
  };
  uint32_t origin = 0;
  for (; origin < next.size(); ++origin) {
    uint32_t cycle = 1;
    for (uint32_t r = next[origin]; r != origin; r = next[r]) ++cycle;
    const std::string walked = walk_from(origin);
    const bool no_runs = walked.find("aaaa") == std::string::npos && walked.find("bbbb") == std::string::npos &&
                         walked.find("cccc") == std::string::npos;  // no run-length codes in it
    if (cycle >= 2 && mixed.size() % cycle != 0 && no_runs) break;
  }
  ASSERT_LT(origin, next.size());
  {
    const std::string walked = walk_from(origin);
    const HandMade cycles = hand_made_block(mixed, origin, disc::bzip2_crc(bytes_of(walked), walked.size()));
    EXPECT_TRUE(fast_agrees(cycles));
    ASSERT_EQ(libbz2_status(cycles, buffers), Bzip2BlockResult::kClean);
    EXPECT_TRUE(output_of(buffers) == walked);
  }
}

TEST(Bzip2Decode, AlteredBlocksAreDeclinedWhereLibbz2FailsThem) {
  // A stream of two blocks; the first one is altered, the range given is
  // from its magic to the second's (moved as bits are put in or taken out).
  const std::string data = disc_test::event_data(150000, 5);
  const std::string file = disc_test::bzip2_stream(data, 1);
  const std::vector<Bzip2Mark> marks = marks_of(file);
  ASSERT_EQ(marks.size(), 3u);
  const uint64_t start = marks[0].bit, end = marks[1].bit;
  ASSERT_TRUE(fast_agrees(file, start, end, 1));
  const Fields f = fields_of(file, start);
  const int groups = static_cast<int>(bits_at(file, f.groups, 3));
  ASSERT_GE(groups, 2);
  struct Case {
    const char* name;
    uint64_t at;
    int n;  // bits replaced
    uint64_t value;
    int width;
  } cases[] = {
      {"one group", f.groups, 3, 1, 3},
      {"seven groups", f.groups, 3, 7, 3},
      {"no selectors", f.selectors, 15, 0, 15},
      {"a selector past the groups", f.first_selector, 0, (uint64_t(1) << groups) - 1, groups},
      {"a code length of 0", f.lengths, 5, 0, 5},
      {"a code length of 21", f.lengths, 5, 20 << 2 | 2, 7},  // 20, then one longer
      {"a code length of 21 on the way back to 20", f.lengths, 5, 20 << 4 | 0xB, 9},
      {"the original's row past the block", f.origin, 24, 100000, 24},
      {"the original's row at the most", f.origin, 24, 0xFFFFFF, 24},
      {"randomised", start + 80, 1, 1, 1},
      {"the magic", start, 1, 1, 1},
      {"the CRC", start + 48, 1, bits_at(file, start + 48, 1) ^ 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string altered = spliced(file, c.at, c.n, c.value, c.width);
    const uint64_t moved = end + uint64_t(c.width) - uint64_t(c.n);
    EXPECT_FALSE(fast_agrees(altered, start, moved, 1));
    Bzip2BlockBuffers buffers;
    EXPECT_EQ(disc::decode_bzip2_block_by_libbz2(bytes_of(altered), altered.size(), start, moved, 1, buffers).status,
              Bzip2BlockResult::kNotBlock);
  }
  // Selectors past those the symbols use, up to beyond the most libbz2
  // keeps (it reads and drops those): the same block.
  const uint64_t count = bits_at(file, f.selectors, 15);
  for (const uint64_t more : {uint64_t(1), uint64_t(18010) - count}) {
    SCOPED_TRACE(more);
    std::string padded = spliced(file, f.lengths, 0, 0, static_cast<int>(more));  // each a 0: the group in front
    padded = spliced(padded, f.selectors, 15, count + more, 15);
    EXPECT_TRUE(fast_agrees(padded, start, end + more, 1));
  }
  // The range cut short or run long, and a bit flipped anywhere in a small
  // block: declined, as libbz2 fails each.
  EXPECT_FALSE(fast_agrees(file, start, end - 1, 1));
  EXPECT_FALSE(fast_agrees(file, start, end + 1, 1));
  EXPECT_FALSE(fast_agrees(file, start, start + (end - start) / 2, 1));
  const std::string small = disc_test::bzip2_stream(disc_test::event_data(600, 6), 1);
  const std::vector<Bzip2Mark> small_marks = marks_of(small);
  ASSERT_EQ(small_marks.size(), 2u);
  int taken = 0;
  for (uint64_t bit = small_marks[0].bit; bit < small_marks[1].bit; ++bit) {
    std::string flipped = small;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
    taken += fast_agrees(flipped, small_marks[0].bit, small_marks[1].bit, 1);
  }
  EXPECT_EQ(taken, 0);
}

}  // namespace
#endif
