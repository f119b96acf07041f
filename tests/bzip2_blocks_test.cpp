// bzip2's blocks found and decoded one by one, on files the bzip2, lbzip2
// and pbzip2 tools wrote, checked against bzip2 -dc; magics standing
// inside a block's data shown false by decoding; damage found.
#ifdef DISC_HAVE_BZIP2
#include "formats/bzip2_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "format_fixtures.h"
#include "test_support.h"

namespace {

using disc::Bzip2BlockBuffers;
using disc::Bzip2BlockResult;
using disc::Bzip2Mark;
using disc_test::event_data;
using disc_test::noise;
using disc_test::read_file;
using disc_test::ScratchDir;
using disc_test::write_file;

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// What decoding the block [start, end) of `file` says.
Bzip2BlockResult::Status status_of(const std::string& file, uint64_t start, uint64_t end, int level,
                                   Bzip2BlockBuffers& buffers) {
  return disc::decode_bzip2_block(bytes_of(file), file.size(), start, end, level, buffers).status;
}

// Every mark in `file`, asked for a few at a time.
std::vector<Bzip2Mark> all_marks(const std::string& file) {
  std::vector<Bzip2Mark> marks;
  Bzip2Mark some[3];
  for (uint64_t from = 0;;) {
    const size_t n = disc::find_bzip2_marks(bytes_of(file), file.size(), from, uint64_t(file.size()) * 8, some, 3);
    marks.insert(marks.end(), some, some + n);
    if (n < 3) return marks;
    from = some[2].bit + 1;
  }
}

// The file decoded block by block as a parallel reader would, in order:
// each stream's first block at bit 32 is a proven start; a block decoded
// clean from a proven start proves the candidate it ends at; one that is
// not clean is decoded again to the candidate after, till one is.  At
// each end mark the blocks' combined CRC is checked.
struct Walk {
  std::string output;
  int streams = 0, blocks = 0;
  int merges = 0;       // candidates shown false
  std::string error;    // empty when the whole file decoded
};

Walk walk(const std::string& file) {
  Walk w;
  auto fail = [&w](const std::string& why) {
    w.error = why;
    return w;
  };
  const std::vector<Bzip2Mark> marks = all_marks(file);
  const unsigned char* data = bytes_of(file);
  Bzip2BlockBuffers buffers;
  size_t m = 0;  // the next mark
  for (uint64_t at = 0; at < file.size(); ++w.streams) {
    const int level = disc::bzip2_stream_level(data, file.size(), at);
    if (!level) return fail("no stream header at byte " + std::to_string(at));
    const uint64_t first = at * 8 + disc::kBzip2HeaderBits;
    while (m < marks.size() && marks[m].bit < first) ++m;
    if (m == marks.size() || marks[m].bit != first) return fail("no mark after the header");
    uint32_t combined = 0;
    while (!marks[m].end) {
      size_t next = m + 1;
      for (;; ++next, ++w.merges) {
        if (next == marks.size()) return fail("block at bit " + std::to_string(marks[m].bit) + " never ends");
        const Bzip2BlockResult r =
            disc::decode_bzip2_block(data, file.size(), marks[m].bit, marks[next].bit, level, buffers);
        if (r.status == Bzip2BlockResult::kNoMemory) return fail("no memory");
        if (r.status == Bzip2BlockResult::kClean) {
          EXPECT_EQ(r.error, nullptr);
          combined = disc::combine_bzip2_crc(combined, r.crc);
          break;
        }
      }
      w.output.append(reinterpret_cast<const char*>(buffers.output.data()), buffers.output.size());
      ++w.blocks;
      m = next;
    }
    if (disc::bzip2_crc_after(data, file.size(), marks[m].bit) != combined) return fail("combined CRC differs");
    at = disc::bzip2_stream_end(marks[m].bit);
  }
  return w;
}

// Bits [at, at + 48) of `bytes` set to `magic`.
void put_magic(std::string& bytes, uint64_t at, uint64_t magic) {
  for (int b = 47; b >= 0; --b, ++at) {
    const unsigned char bit = static_cast<unsigned char>(0x80 >> (at % 8));
    bytes[at / 8] = static_cast<char>((magic >> b) & 1 ? bytes[at / 8] | bit : bytes[at / 8] & ~bit);
  }
}

std::string with_bit_flipped(std::string bytes, uint64_t at) {
  bytes[at / 8] = static_cast<char>(bytes[at / 8] ^ (0x80 >> (at % 8)));
  return bytes;
}

// `command` run in the scratch directory, reading in.dat, writing f.bz2.
std::string compressed_by(const std::string& command, const std::string& data) {
  write_file("in.dat", data);
  EXPECT_EQ(std::system((command + " < in.dat > f.bz2").c_str()), 0)
      << command << ": among the tests' packages (make test-deps)";
  return read_file("f.bz2");
}

std::string text(size_t bytes) { return event_data(bytes, 7); }

struct ToolCase {
  const char* name;
  const char* command;  // compresses standard input to standard output
  std::string data;
  int streams, blocks;  // exact; -1: at least two
};

TEST(Bzip2Blocks, ToolsFilesDecodeBlockByBlockAsBzip2Does) {
  ScratchDir dir;
  std::vector<ToolCase> cases;
  static const char* const kLevels[] = {"bzip2 -1", "bzip2 -2", "bzip2 -3", "bzip2 -4", "bzip2 -5",
                                         "bzip2 -6", "bzip2 -7", "bzip2 -8", "bzip2 -9"};
  for (const char* level : kLevels) cases.push_back({level, level, text(30000), 1, 1});
  cases.push_back({"empty", "bzip2 -9", "", 1, 0});
  cases.push_back({"text in 100 kB blocks", "bzip2 -1", text(450000), 1, 5});
  cases.push_back({"noise in 200 kB blocks", "bzip2 -2", noise(700000, 3), 1, 4});
  cases.push_back({"lbzip2", "lbzip2 -1 -n 4", text(600000), 1, -1});
  cases.push_back({"pbzip2: a stream a chunk", "pbzip2 -1 -b1 -p4 -c", text(450000), -1, -1});
  cases.push_back({"streams one after another", "(bzip2 -1 in.dat -c; bzip2 -9 -c < /dev/null; bzip2 -3 -c)",
                   text(250000), 3, 4});
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = compressed_by(c.command, c.data);
    ASSERT_EQ(std::system("bzip2 -dc f.bz2 > expected.dat"), 0);
    const Walk w = walk(file);
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.merges, 0);
    EXPECT_TRUE(w.output == read_file("expected.dat")) << w.output.size() << " bytes decoded";
    if (c.streams >= 0) EXPECT_EQ(w.streams, c.streams);
    else EXPECT_GE(w.streams, 2);
    if (c.blocks >= 0) EXPECT_EQ(w.blocks, c.blocks);
    else EXPECT_GE(w.blocks, 2);
  }
}

// Bytes whose block's map of the bytes used (16 bits of the 16-byte ranges
// used, then 16 bits for each, the high bit first) begins with `map`'s 48
// bits: ranges as the first 16 bits say, the first two ranges holding the
// bytes the next 32 bits say and the others their first byte alone.  The
// map begins 105 bits after the block's magic (its CRC, the randomised
// bit, the 24-bit origin pointer).
std::string bytes_mapped_as(uint64_t map) {
  const unsigned ranges = unsigned(map >> 32), first = unsigned(map >> 16) & 0xFFFF, second = unsigned(map) & 0xFFFF;
  std::string alphabet;
  int used = 0;
  for (int range = 0; range < 16; ++range) {
    if (!(ranges & (0x8000 >> range))) continue;
    const unsigned bytes = used == 0 ? first : used == 1 ? second : 0x8000;
    for (int b = 0; b < 16; ++b) {
      if (bytes & (0x8000 >> b)) alphabet += static_cast<char>(range * 16 + b);
    }
    ++used;
  }
  return alphabet;
}
constexpr uint64_t kMapAfterMagic = 105;

TEST(Bzip2Blocks, MagicInABlocksDataIsShownFalseByDecoding) {
  ScratchDir dir;
  for (const bool end : {false, true}) {
    SCOPED_TRACE(end ? "end mark in the data" : "block magic in the data");
    const std::string alphabet = bytes_mapped_as(end ? disc::kBzip2EndMagic : disc::kBzip2BlockMagic);
    std::string data;
    const std::string picks = noise(280000, 5);
    // No runs of four: their counts would be bytes of the block too.
    for (char p : picks) {
      char next = alphabet[static_cast<unsigned char>(p) % alphabet.size()];
      const size_t n = data.size();
      if (n >= 3 && data[n - 1] == next && data[n - 2] == next && data[n - 3] == next) {
        next = next == alphabet[0] ? alphabet[1] : alphabet[0];
      }
      data += next;
    }
    const std::string file = compressed_by("bzip2 -1", data);
    const std::vector<Bzip2Mark> marks = all_marks(file);

    // Each block's magic followed by a false one 105 bits on.
    ASSERT_EQ(marks.size(), 7u);
    Bzip2BlockBuffers buffers;
    size_t decoded = 0;
    for (size_t m = 0; m + 2 < marks.size(); m += 2) {
      const uint64_t real = marks[m].bit, inside = marks[m + 1].bit, next = marks[m + 2].bit;
      EXPECT_FALSE(marks[m].end);
      EXPECT_EQ(inside, real + kMapAfterMagic);
      EXPECT_EQ(marks[m + 1].end, end);
      EXPECT_EQ(status_of(file, real, inside, 1, buffers), Bzip2BlockResult::kNotBlock);
      EXPECT_EQ(status_of(file, inside, next, 1, buffers), Bzip2BlockResult::kNotBlock);
      const Bzip2BlockResult merged = disc::decode_bzip2_block(bytes_of(file), file.size(), real, next, 1, buffers);
      EXPECT_EQ(merged.status, Bzip2BlockResult::kClean) << merged.error;
      const std::string got(reinterpret_cast<const char*>(buffers.output.data()), buffers.output.size());
      EXPECT_TRUE(got == data.substr(decoded, got.size()));
      decoded += got.size();
    }
    EXPECT_EQ(decoded, data.size());
    const Walk w = walk(file);
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.blocks, 3);
    EXPECT_EQ(w.merges, 3);
    EXPECT_TRUE(w.output == data);
  }
}

TEST(Bzip2Blocks, DamageIsNotDecodedClean) {
  const std::string file = disc_test::bzip2_stream(text(250000), 1);
  const std::vector<Bzip2Mark> marks = all_marks(file);
  ASSERT_EQ(marks.size(), 4u);  // three blocks and the end
  const uint64_t second = marks[1].bit, third = marks[2].bit, end = marks[3].bit;
  struct Case {
    const char* name;
    uint64_t bit;  // flipped
    bool walk_fails_at_end;  // the blocks decode, the combined CRC does not match
  } cases[] = {
      {"a bit of the data", second + (third - second) / 2, false},
      {"the data's last bit", third - 1, false},
      {"the block's CRC", second + 48 + 5, false},
      {"the stream's CRC", end + 48 + 31, true},
  };
  Bzip2BlockBuffers buffers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = with_bit_flipped(file, c.bit);
    const Walk w = walk(damaged);
    const std::string never_ends = "block at bit " + std::to_string(second) + " never ends";
    EXPECT_EQ(w.error, c.walk_fails_at_end ? "combined CRC differs" : never_ends);
    if (!c.walk_fails_at_end) {
      const Bzip2BlockResult r = disc::decode_bzip2_block(bytes_of(damaged), damaged.size(), second, third, 1, buffers);
      EXPECT_EQ(r.status, Bzip2BlockResult::kNotBlock);
      EXPECT_NE(r.error, nullptr);
    }
  }
  // A block given too short or too long a range.
  EXPECT_EQ(status_of(file, second, third - 1, 1, buffers), Bzip2BlockResult::kNotBlock);
  EXPECT_EQ(status_of(file, second, third + 1, 1, buffers), Bzip2BlockResult::kNotBlock);
  EXPECT_EQ(status_of(file, second, end, 1, buffers), Bzip2BlockResult::kNotBlock);
  // A stream's one block given a range past the stream's end: libbz2 ends
  // cleanly at the stream's own end mark, before the range's.
  const std::string one = disc_test::bzip2_stream(text(1000), 1), two = one + one;
  EXPECT_EQ(status_of(two, 32, one.size() * 8 + 32, 1, buffers),
            Bzip2BlockResult::kNotBlock);
  // At the wrong level: its 100 kB do not fit a smaller one's.
  const std::string nine = disc_test::bzip2_stream(text(200000), 9);
  const std::vector<Bzip2Mark> nine_marks = all_marks(nine);
  ASSERT_EQ(nine_marks.size(), 2u);
  EXPECT_EQ(status_of(nine, nine_marks[0].bit, nine_marks[1].bit, 1, buffers),
            Bzip2BlockResult::kNotBlock);
}

TEST(Bzip2Blocks, ABlockOfRunsDecodesToTheBound) {
  // 900 kB of run-length codes, each five bytes for 255 of one byte.
  const std::string data(47000000, 'r');
  const std::string file = disc_test::bzip2_stream(data, 9);
  const Walk w = walk(file);
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.blocks, 2);
  EXPECT_TRUE(w.output == data);
  const std::vector<Bzip2Mark> marks = all_marks(file);
  Bzip2BlockBuffers buffers;
  ASSERT_EQ(status_of(file, marks[0].bit, marks[1].bit, 9, buffers),
            Bzip2BlockResult::kClean);
  EXPECT_GT(buffers.output.size(), 45000000u);
  EXPECT_LE(buffers.output.size(), disc::bzip2_block_output_bound(9));
}

TEST(Bzip2Blocks, FinderFindsEachMarkOnceAtAnyBitAndRange) {
  std::string bytes = noise(5000, 9);
  const uint64_t last = uint64_t(bytes.size()) * 8 - 48;  // the last place a magic fits
  // Every shift in a byte, both magics, marks side by side, the last place.
  const std::vector<Bzip2Mark> placed = {{0, false},    {49, true},    {1002, false}, {1051, false},
                                         {2004, true},  {3005, false}, {4006, true},  {5007, false},
                                         {6008, true},  {last - 61, false}, {last, true}};
  for (const Bzip2Mark& p : placed) put_magic(bytes, p.bit, p.end ? disc::kBzip2EndMagic : disc::kBzip2BlockMagic);
  put_magic(bytes, 20000, disc::kBzip2BlockMagic ^ 1);  // one bit off: not a mark
  const unsigned char* data = bytes_of(bytes);

  auto same = [&](const std::vector<Bzip2Mark>& found) {
    ASSERT_EQ(found.size(), placed.size());
    for (size_t i = 0; i < placed.size(); ++i) {
      EXPECT_EQ(found[i].bit, placed[i].bit);
      EXPECT_EQ(found[i].end, placed[i].end);
    }
  };
  same(all_marks(bytes));
  // Cut into ranges at each mark's bits and beside them: each found once.
  for (const Bzip2Mark& p : placed) {
    for (uint64_t cut : {p.bit, p.bit + 1, p.bit + 47}) {
      SCOPED_TRACE(cut);
      std::vector<Bzip2Mark> found(placed.size() + 1);
      const size_t before = disc::find_bzip2_marks(data, bytes.size(), 0, cut, found.data(), found.size());
      const size_t after = disc::find_bzip2_marks(data, bytes.size(), cut, uint64_t(bytes.size()) * 8, &found[before],
                                                  found.size() - before);
      found.resize(before + after);
      same(found);
    }
  }
  // A magic the data's end cuts short is not one, even where the bits cut
  // off are the end mark's last four, all zero.
  Bzip2Mark one;
  EXPECT_EQ(disc::find_bzip2_marks(data, bytes.size() - 1, last - 8, uint64_t(bytes.size()) * 8, &one, 1), 0u);
  put_magic(bytes, last - 4, disc::kBzip2EndMagic);
  EXPECT_EQ(disc::find_bzip2_marks(data, bytes.size() - 1, last - 8, uint64_t(bytes.size()) * 8, &one, 1), 0u);
  EXPECT_EQ(disc::find_bzip2_marks(data, bytes.size(), last - 8, uint64_t(bytes.size()) * 8, &one, 1), 1u);
}

TEST(Bzip2Blocks, StreamHeaderAndCrcsRead) {
  const std::string file = disc_test::bzip2_stream(text(1000), 6) + disc_test::bzip2_stream("", 1) + "BZh0";
  EXPECT_EQ(disc::bzip2_stream_level(bytes_of(file), file.size(), 0), 6);
  const std::vector<Bzip2Mark> marks = all_marks(file);
  ASSERT_EQ(marks.size(), 3u);
  const size_t second = disc::bzip2_stream_end(marks[1].bit);
  EXPECT_EQ(disc::bzip2_stream_level(bytes_of(file), file.size(), second), 1);
  EXPECT_EQ(marks[2].bit, second * 8 + 32);
  EXPECT_EQ(disc::bzip2_stream_end(marks[2].bit), file.size() - 4);
  EXPECT_EQ(disc::bzip2_stream_level(bytes_of(file), file.size(), file.size() - 4), 0);  // level 0
  EXPECT_EQ(disc::bzip2_stream_level(bytes_of(file), file.size() - 1, file.size() - 4), 0);  // cut short
  // One block: the stream's CRC is the block's.
  EXPECT_EQ(disc::bzip2_crc_after(bytes_of(file), file.size(), marks[1].bit),
            disc::combine_bzip2_crc(0, disc::bzip2_crc_after(bytes_of(file), file.size(), marks[0].bit)));
}

}  // namespace
#endif
