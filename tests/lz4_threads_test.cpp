// lz4 files decoded on threads, block by block: the data lz4 -dc gives,
// whatever the threads and the shape the lz4 tool wrote; frames the
// threads leave alone (linked blocks, a content checksum) read in order;
// damage reported after the same blocks and with the same message as by
// one decoder in order; and a forked child that reads on alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "budget/parallel_policy.h"
#include "format_fixtures.h"
#include "unit_threads_fixture.h"
#include "formats/unit_reader.h"
#include "formats/xxh32.h"
#include "test_support.h"

#ifdef DISC_HAVE_LZ4
namespace disc_test {
namespace {

// Log lines with numbers that vary: lz4 halves them, so that its blocks
// are compressed (event data mostly is not, and is stored as it is).
std::string log_lines(size_t size, uint32_t seed) {
  std::string text;
  uint32_t x = seed * 2654435761u + 1;
  char line[96];
  while (text.size() < size) {
    x = x * 1103515245u + 12345u;
    const int n = std::snprintf(line, sizeof line, "2024-05-%02u 12:%02u:%02u worker %u: read %u bytes from slot %u\n",
                                x % 28 + 1, x >> 8 & 63, x >> 14 & 63, x >> 20 & 15, x >> 4 & 0xFFFF, x >> 24);
    text.append(line, static_cast<size_t>(n));
  }
  text.resize(size);
  return text;
}

uint32_t le32_of(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Where each block of the lz4 frame at the start of `frame` begins (its
// size word), and last, where its end mark is.
std::vector<size_t> block_starts(const std::string& frame) {
  const unsigned flags = static_cast<unsigned char>(frame[4]);
  size_t at = 7 + (flags & 0x08 ? 8 : 0);
  std::vector<size_t> starts;
  for (uint32_t word; (word = le32_of(frame, at)) != 0; at += 4 + (word & 0x7FFFFFFF) + (flags & 0x10 ? 4 : 0))
    starts.push_back(at);
  starts.push_back(at);
  return starts;
}

class Lz4ThreadsTest : public UnitThreadsTest {
 protected:
  Lz4ThreadsTest() : UnitThreadsTest("lz4", "f.lz4") {}

  // `data` compressed by the lz4 tool with `options`.
  static std::string lz4(const std::string& data, const std::string& options) {
    write_file("part.dat", data);
    return shell("lz4 -q " + options + " -c part.dat");
  }
};

TEST(Xxh32Test, MatchesTheHashesLz4FramesCarry) {
  // A header's checksum is the second byte of the hash of its descriptor;
  // a block's, the hash of its bytes: every length's tail taken.
  for (const size_t size : {0, 1, 5, 15, 16, 17, 100, 70000}) {
    SCOPED_TRACE(size);
    const std::string frame = lz4_frame(log_lines(size, 3), 4, true, true, false, true);
    const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
    const size_t descriptor = size ? 10 : 2;  // an empty frame's size is not told
    EXPECT_EQ(disc::xxh32(p + 4, descriptor, 0) >> 8 & 0xFF, p[4 + descriptor]);
    for (const size_t at : block_starts(frame)) {
      const uint32_t size_word = le32_of(frame, at) & 0x7FFFFFFF;
      if (size_word) {
        EXPECT_EQ(disc::xxh32(p + at + 4, size_word, 0), le32_of(frame, at + 4 + size_word));
      }
    }
  }
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_NE(disc::xxh32(abc, 3, 0), disc::xxh32(abc, 3, 1));
}

struct Shape {
  std::string what;
  std::string bytes;
  std::string data;  // what lz4 -dc gives
  bool splits;       // units the threads take
};

TEST_F(Lz4ThreadsTest, FilesOfIndependentBlocksGiveTheToolsDataOnAnyThreads) {
  const std::string text = log_lines(6 << 20, 1), events = event_data(3 << 20, 2);
  const std::string mixed = text.substr(0, 2 << 20) + events + text.substr(2 << 20);
  const std::string small = log_lines(300000, 3);
  std::vector<Shape> shapes;
  for (const char* size : {"-B4", "-B5", "-B6", "-B7"})
    shapes.push_back({std::string(size) + " --no-frame-crc", lz4(mixed, std::string(size) + " --no-frame-crc"), mixed,
                      true});
  shapes.push_back({"--content-size -B5 --no-frame-crc", lz4(mixed, "--content-size -B5 --no-frame-crc"), mixed, true});
  shapes.push_back({"-BX -B4 --no-frame-crc", lz4(mixed, "-BX -B4 --no-frame-crc"), mixed, true});
  const std::string a = lz4(text.substr(0, 1 << 20), "-B4 --no-frame-crc"), b = lz4(small, "-B5 -BX --no-frame-crc");
  // (A frame of -BX -B5 before another one is more than lz4 1.9.4 -d reads.)
  shapes.push_back({"frames joined", a + a + b, text.substr(0, 1 << 20) + text.substr(0, 1 << 20) + small, true});
  shapes.push_back({"skippable frames between", lz4_skippable("") + a + lz4_skippable(std::string(5000, 's')) + b,
                    text.substr(0, 1 << 20) + small, true});
  shapes.push_back({"-l", lz4(text + text + events, "-l"), text + text + events, true});
  shapes.push_back({"-l, then a frame", lz4(text + text, "-l") + b, text + text + small, true});
  // Left to one decoder: linked blocks, and the content checksum (the default).
  shapes.push_back({"-BD --no-frame-crc", lz4(mixed, "-BD -B4 --no-frame-crc"), mixed, false});
  shapes.push_back({"the default", lz4(mixed, ""), mixed, false});
  for (const Shape& s : shapes) {
    write_file("check.lz4", s.bytes);
    ASSERT_TRUE(shell("lz4 -q -dc check.lz4") == s.data) << s.what << ": not the tool's data";
    for (const char* threads : {"1", "2", "4", "8"}) {
      for (const int blocksize : {4096, 65536}) {
        SCOPED_TRACE(s.what + ", DISC_THREADS=" + threads + ", blocks of " + std::to_string(blocksize));
        bool threaded = false;
        const ModuleRun run = read(s.bytes, blocksize, threads, &threaded);
        EXPECT_TRUE(run.data() == whole_blocks(s.data, static_cast<size_t>(blocksize)) + after())
            << run.data().size() << " bytes delivered";
        EXPECT_EQ(run.out, read_whole());
        // Below three threads, decoding in parallel does not pay.
        EXPECT_EQ(threaded, s.splits && std::atoi(threads) >= 3);
      }
    }
  }
}

// Wherever the damage is, the blocks before it come from the threads, and
// from the frame's start one decoder in order gives the same blocks and
// the same message as it does having read all from the start.
TEST_F(Lz4ThreadsTest, DamageEndsTheDataAsInOrder) {
  const std::string data = log_lines(1 << 20, 10);
  const std::string plain = lz4(data, "-B4 --no-frame-crc"), checked = lz4(data, "-B4 -BX --no-frame-crc");
  const std::vector<size_t> blocks = block_starts(plain), checked_blocks = block_starts(checked);
  ASSERT_GT(blocks.size(), 4u);
  const std::string large = lz4(log_lines(4 << 20, 12), "-B6 --no-frame-crc");  // blocks of 1 MiB
  const std::vector<size_t> large_blocks = block_starts(large);
  std::string sized = lz4(data, "-B4 --content-size --no-frame-crc");
  sized[6] = static_cast<char>(sized[6] + 1);  // one byte more told than there is
  sized[14] = static_cast<char>(disc::xxh32(reinterpret_cast<const unsigned char*>(sized.data()) + 4, 10, 0) >> 8);
  const std::string crc = lz4(log_lines(400000, 11), "-B4");
  const std::vector<Damage> cases = {
      {"a flipped byte in block 2", with_byte(checked, (checked_blocks[1] + checked_blocks[2]) / 2, '\x55')},
      {"block 2's size past the block size", with_byte(plain, blocks[1] + 2, '\x7f')},
      {"a bad block checksum", with_byte(checked, checked_blocks[2] - 2, static_cast<char>(checked[checked_blocks[2] - 2] ^ 1))},
      {"a bad content checksum in the next frame", plain + with_byte(crc, crc.size() - 2, static_cast<char>(crc[crc.size() - 2] ^ 1))},
      {"a content size one more than the data", sized + plain},
      {"cut in block 3", large.substr(0, (large_blocks[2] + large_blocks[3]) / 2)},
      {"cut after a block, its end mark gone", plain.substr(0, plain.size() - 4)},
      {"trailing bytes", plain + "trailing\n"},
  };
  expect_damage_as_in_order(cases);
}

// A child forked amid the file reads on alone from the frame's start, to
// the same end as the parent: its data or its fault.
TEST_F(Lz4ThreadsTest, ForkedChildReadsOnInOrder) {
  SKIP_FORK_AMID_WORKERS_UNDER_SANITIZERS();
  constexpr size_t kBlock = 4096;
  const std::string whole = lz4(log_lines(3 << 20, 20), "-B4 --no-frame-crc") + lz4(log_lines(1 << 20, 21), "-B5 --no-frame-crc");
  for (const std::string& file : {whole, with_byte(whole, whole.size() * 2 / 3, '\x33')}) {
    SCOPED_TRACE(&file == &whole ? "intact" : "damaged two thirds in");
    write_file("f.lz4", file);
    write_file("disc.info", "1 f.lz4 4096");
    const Delivered expected = read_whole_list("0", kBlock);
    const uint64_t before = disc::units_from_threads();
    const ForkedReading forked = read_forking("4", kBlock, 150 * kBlock, expected);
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
