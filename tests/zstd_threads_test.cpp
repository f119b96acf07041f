// zstd files of several frames decoded on threads, frame by frame: the
// data the zstd tool decodes, in order, whatever the threads; damage
// reported after the same blocks and with the same message as by one
// decoder in order; and a forked child that reads on alone.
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

#ifdef DISC_HAVE_ZSTD
namespace disc_test {
namespace {

class ZstdThreadsTest : public UnitThreadsTest {
 protected:
  ZstdThreadsTest() : UnitThreadsTest("zstd", "f.zst") {}

  // `data` compressed by the zstd tool with `options`.
  static std::string zstd(const std::string& data, const std::string& options = "-q") {
    write_file("part.dat", data);
    return shell("zstd " + options + " -c < part.dat");
  }
};

struct Shape {
  const char* what;
  std::string bytes;
  std::string data;  // what zstd -dc gives
  bool splits;       // more than one frame: threads take it
};

TEST_F(ZstdThreadsTest, FilesOfSeveralFramesGiveTheToolsDataOnAnyThreads) {
  const std::string big = event_data(20 << 20, 1);  // several of pzstd's frames
  std::vector<std::string> parts;
  for (uint32_t i = 0; i < 4; ++i) parts.push_back(event_data(700000 + 1000 * i, 2 + i));
  std::vector<Shape> shapes;
  write_file("big.dat", big);
  shapes.push_back({"pzstd -p 4", shell("pzstd -q -p 4 -c big.dat"), big, true});
  std::string joined, data;
  for (const std::string& part : parts) joined += zstd(part), data += part;
  shapes.push_back({"frames joined with cat", joined, data, true});
  // From a pipe, the frames' sizes are not in their headers.
  shapes.push_back({"zstd --long=27 frames joined", zstd(parts[0], "-q --long=27") + zstd(parts[1], "-q --long=27"),
                    parts[0] + parts[1], true});
  shapes.push_back({"skippable frames between", zstd_skippable("a") + zstd(parts[0]) + zstd_skippable(std::string(300, 'b')) +
                                                    zstd(parts[1], "-q -19") + zstd_skippable(""),
                    parts[0] + parts[1], true});
  shapes.push_back({"one frame", zstd(big.substr(0, 8 << 20)), big.substr(0, 8 << 20), false});
  for (const Shape& s : shapes) {
    write_file("check.zst", s.bytes);
    ASSERT_TRUE(shell("zstd -q -dc --long=27 check.zst") == s.data) << s.what << ": not the tool's data";
    for (const char* threads : {"1", "2", "4", "8"}) {
      for (const int blocksize : {4096, 65536}) {
        SCOPED_TRACE(std::string(s.what) + ", DISC_THREADS=" + threads + ", blocks of " + std::to_string(blocksize));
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

// On the measured path, before the host's pace is known, a file whose
// frames are found at its start goes to the threads from its first frame
// where the CPUs are free; one of one frame, or a busy machine, in order.
TEST_F(ZstdThreadsTest, FramesFoundAtTheStartGoToTheThreadsAtOnce) {
  std::string several, data;
  for (uint32_t i = 0; i < 4; ++i) several += zstd(event_data(600000, 40 + i)), data += event_data(600000, 40 + i);
  const std::string one = zstd(data);
  const struct {
    const char* what;
    const std::string& file;
    double free_cpus;
    uint64_t from_threads;
  } cases[] = {{"four frames", several, 15, 4}, {"four frames, a busy machine", several, 3.5, 0}, {"one frame", one, 15, 0}};
  disc::set_unit_pace({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("m.zst", c.file);
    const uint64_t before = disc::units_from_threads();
    EXPECT_TRUE(read_with_free_cpus(disc::Format::kZstd, "m.zst", c.free_cpus) == data);
    EXPECT_EQ(disc::units_from_threads() - before, c.from_threads);
  }
}

// Whichever frame is damaged, the frames before it come from the threads,
// and from it on one decoder in order gives the same blocks and the same
// message as it does having read all from the start.
TEST_F(ZstdThreadsTest, DamageEndsTheDataAsInOrder) {
  std::vector<std::string> frames;
  for (uint32_t i = 0; i < 4; ++i) frames.push_back(zstd(event_data(600000, 10 + i)));
  const size_t at2 = frames[0].size(), at3 = at2 + frames[1].size();
  std::string whole;
  for (const std::string& f : frames) whole += f;
  std::string bad_skippable = zstd_skippable("x");
  bad_skippable[4] = bad_skippable[5] = bad_skippable[6] = bad_skippable[7] = '\x7f';  // its size past the file's end
  const std::vector<Damage> cases = {
      {"a flip in frame 2", with_byte(whole, at2 + frames[1].size() / 2, '\x55')},
      {"a flip in frame 2's first block header", with_byte(whole, at2 + 6, '\xff')},
      {"cut inside frame 3", whole.substr(0, at3 + frames[2].size() / 2)},
      {"a bad checksum in frame 2", with_byte(whole, at3 - 2, static_cast<char>(whole[at3 - 2] ^ 1))},
      {"trailing junk", whole + "junk\n"},
      {"a bad skippable frame header", whole.substr(0, at3) + bad_skippable + whole.substr(at3)},
  };
  expect_damage_as_in_order(cases);
}

// A child forked amid the file reads on alone from the first frame not
// yet given out, to the same end as the parent: its data or its fault.
TEST_F(ZstdThreadsTest, ForkedChildReadsOnInOrder) {
  SKIP_FORK_AMID_WORKERS_UNDER_SANITIZERS();
  constexpr size_t kBlock = 4096;
  std::string whole;
  for (uint32_t i = 0; i < 6; ++i) whole += zstd(event_data(500000, 20 + i));
  for (const std::string& file : {whole, with_byte(whole, whole.size() * 2 / 3, '\x33')}) {
    SCOPED_TRACE(&file == &whole ? "intact" : "damaged in frame 5");
    write_file("f.zst", file);
    write_file("disc.info", "1 f.zst 4096");
    const Delivered expected = read_whole_list("0", kBlock);
    const uint64_t before = disc::units_from_threads();
    const ForkedReading forked = read_forking("4", kBlock, 100 * kBlock, expected);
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
