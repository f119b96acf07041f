// bzip2 files decoded on threads, block by block: the data bzip2 -dc
// gives, whatever the threads and the tool that wrote the file; damage
// reported after the same blocks and with the same message as by one
// decoder in order; a block's magic inside a block's data merged away;
// and a forked child that reads on alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "budget/parallel_policy.h"
#include "format_fixtures.h"
#include "unit_threads_fixture.h"
#include "formats/unit_reader.h"
#include "test_support.h"

#ifdef DISC_HAVE_BZIP2
#include "formats/bzip2_blocks.h"

namespace disc_test {
namespace {

// Where each block begins in `file`, and its stream ends (the marks, in order).
std::vector<disc::Bzip2Mark> marks_of(const std::string& file) {
  std::vector<disc::Bzip2Mark> marks(file.size() / 8 + 1);
  const size_t n = disc::find_bzip2_marks(reinterpret_cast<const unsigned char*>(file.data()), file.size(), 0,
                                          uint64_t(file.size()) * 8, marks.data(), marks.size());
  marks.resize(n);
  return marks;
}

std::string with_bit_flipped(std::string bytes, uint64_t at) {
  bytes[at / 8] = static_cast<char>(bytes[at / 8] ^ (0x80 >> (at % 8)));
  return bytes;
}

class Bzip2ThreadsTest : public UnitThreadsTest {
 protected:
  Bzip2ThreadsTest() : UnitThreadsTest("bzip2", "f.bz2") {}

  // `data` as in.dat, compressed by `command` (which reads it on its standard input).
  static std::string compressed_by(const std::string& command, const std::string& data) {
    write_file("in.dat", data);
    return shell(command + " < in.dat");
  }
};

struct Shape {
  const char* what;
  std::string bytes;
  bool splits;  // more than one block: threads take it
};

TEST_F(Bzip2ThreadsTest, ToolsFilesGiveBzip2sDataOnAnyThreads) {
  // Text and noise, so that blocks of 100 kB make a file of several.
  const std::string mixed = event_data(600000, 1) + noise(300000, 2) + event_data(300000, 3);
  std::vector<Shape> shapes = {
      {"bzip2 -1", compressed_by("bzip2 -1", mixed), true},
      {"bzip2 -9", compressed_by("bzip2 -9", mixed + noise(1200000, 4)), true},
      {"lbzip2 -1", compressed_by("lbzip2 -1 -n 4", mixed), true},
      {"pbzip2 -1 -b1: a stream a block", compressed_by("pbzip2 -1 -b1 -p4 -c", mixed), true},
      {"one block", compressed_by("bzip2 -9", noise(800000, 5)), false},
  };
  // Streams one after another, an empty one among them.
  shapes.push_back({"streams joined with cat", compressed_by("bzip2 -1", noise(250000, 6)) +
                                                   compressed_by("bzip2 -9", "") + compressed_by("bzip2 -3", mixed),
                    true});
  for (const Shape& s : shapes) {
    write_file("check.bz2", s.bytes);
    const std::string data = shell("bzip2 -dc check.bz2");
    ASSERT_GT(s.bytes.size(), 256u << 10) << s.what << ": too small a file for threads";
    for (const char* threads : {"1", "2", "4", "8"}) {
      for (const int blocksize : {4096, 65536}) {
        SCOPED_TRACE(std::string(s.what) + ", DISC_THREADS=" + threads + ", blocks of " + std::to_string(blocksize));
        bool threaded = false;
        const ModuleRun run = read(s.bytes, blocksize, threads, &threaded);
        EXPECT_TRUE(run.data() == whole_blocks(data, static_cast<size_t>(blocksize)) + after())
            << run.data().size() << " bytes delivered";
        EXPECT_EQ(run.out, read_whole());
        // Below three threads, decoding in parallel does not pay.
        EXPECT_EQ(threaded, s.splits && std::atoi(threads) >= 3);
      }
    }
  }
}

// Wherever the damage is, the blocks before it come from the threads, and
// one decoder in order gives the same blocks and the same message as it
// does having read all from the start.
TEST_F(Bzip2ThreadsTest, DamageEndsTheDataAsInOrder) {
  // Five blocks of 200 kB, then a stream of one.
  const std::string first = compressed_by("bzip2 -2", noise(990000, 10));
  const std::string second = compressed_by("bzip2 -1", noise(150000, 11));
  const std::vector<disc::Bzip2Mark> marks = marks_of(first);
  ASSERT_EQ(marks.size(), 6u);
  const uint64_t block2 = marks[1].bit, block3 = marks[2].bit, end = marks[5].bit;
  std::string bad_header = second;
  bad_header[3] = '0';
  const std::vector<Damage> cases = {
      {"a bit flipped in block 2", with_bit_flipped(first, block2 + (block3 - block2) / 2)},
      {"a bad block CRC", with_bit_flipped(first, block2 + 48 + 5)},
      {"a bad stream CRC", with_bit_flipped(first, end + 48 + 31) + second},
      {"cut in block 3", first.substr(0, (block3 + (marks[3].bit - block3) / 2) / 8)},
      {"trailing junk", first + "junk\n"},
      {"a second stream's bad header", first + bad_header},
  };
  expect_damage_as_in_order(cases);
}

// Bytes whose block's map of the bytes used (16 bits of the 16-byte ranges
// used, then 16 bits for each) reads as `map`'s 48 bits: ranges as its
// first 16 bits say, the first two holding the bytes the next 32 bits say,
// the others their first byte alone.
std::string bytes_mapped_as(uint64_t map) {
  const unsigned ranges = unsigned(map >> 32), first = unsigned(map >> 16) & 0xFFFF, second = unsigned(map) & 0xFFFF;
  std::string alphabet;
  int used = 0;
  for (int range = 0; range < 16; ++range) {
    if (!(ranges & (0x8000 >> range))) continue;
    const unsigned bytes = used == 0 ? first : used == 1 ? second : 0x8000;
    for (int b = 0; b < 16; ++b)
      if (bytes & (0x8000 >> b)) alphabet += static_cast<char>(range * 16 + b);
    ++used;
  }
  return alphabet;
}

// Every block's data begins with a magic: each block found to end there
// is decoded to the next mark instead, and the units found inside dropped.
TEST_F(Bzip2ThreadsTest, MagicInsideABlocksDataIsMergedAway) {
  for (const bool end : {false, true}) {
    SCOPED_TRACE(end ? "end mark in the data" : "block magic in the data");
    const std::string alphabet = bytes_mapped_as(end ? disc::kBzip2EndMagic : disc::kBzip2BlockMagic);
    std::string data;
    for (const char p : noise(600000, 5)) {
      char next = alphabet[static_cast<unsigned char>(p) % alphabet.size()];
      const size_t n = data.size();  // no runs of four: their counts would be bytes of the block too
      if (n >= 3 && data[n - 1] == next && data[n - 2] == next && data[n - 3] == next)
        next = next == alphabet[0] ? alphabet[1] : alphabet[0];
      data += next;
    }
    const std::string file = compressed_by("bzip2 -1", data);
    const size_t marks = marks_of(file).size(), blocks = marks / 2;
    ASSERT_EQ(marks, 2 * blocks + 1) << "each block with a false mark, and the end";
    ASSERT_GE(blocks, 4u);
    const uint64_t merged = disc::units_merged();
    bool threaded = false;
    const ModuleRun run = read(file, 4096, "4", &threaded);
    EXPECT_TRUE(run.data() == whole_blocks(data, 4096) + after()) << run.data().size() << " bytes delivered";
    EXPECT_EQ(run.out, read_whole());
    EXPECT_TRUE(threaded);
    EXPECT_EQ(disc::units_merged() - merged, blocks);
  }
}

// A child forked amid the file reads on alone from the first block not
// yet given out, to the same end as the parent: its data or its fault.
TEST_F(Bzip2ThreadsTest, ForkedChildReadsOnInOrder) {
  SKIP_FORK_AMID_WORKERS_UNDER_SANITIZERS();
  constexpr size_t kBlock = 4096;
  const std::string whole = compressed_by("bzip2 -1", noise(1200000, 20));
  for (const std::string& file : {whole, with_byte(whole, whole.size() * 2 / 3, '\x33')}) {
    SCOPED_TRACE(&file == &whole ? "intact" : "damaged in block 8");
    write_file("f.bz2", file);
    write_file("disc.info", "1 f.bz2 4096");
    const Delivered expected = read_whole_list("0", kBlock);
    const uint64_t before = disc::units_from_threads();
    const ForkedReading forked = read_forking("4", kBlock, 60 * kBlock, expected);
    EXPECT_EQ(forked.first_bad_fork, -1) << "a forked child gave other blocks or messages";
    EXPECT_GT(forked.children, 0);
    EXPECT_TRUE(forked.data == expected.data);
    EXPECT_EQ(forked.out, expected.out);
    EXPECT_GT(disc::units_from_threads(), before);  // the parent decoded on threads
  }
}

}  // namespace
}  // namespace disc_test
#endif
