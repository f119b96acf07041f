// xz files of several blocks decoded on liblzma's threads give the same
// blocks and the same messages as on one thread, intact or damaged, and in
// a child forked amid the file; and .lz data under an .xz name is read as
// the xz tool reads it, bytes after its last member ignored.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef DISC_HAVE_XZ
#include <lzma.h>
#include <zlib.h>

#include "format_fixtures.h"
#include "base/tuning.h"
#include "formats/xz_threads.h"
#endif
#include "test_support.h"

namespace disc_test {
namespace {

#ifdef DISC_HAVE_XZ

const std::string kAfter = event_data(64, 98);  // a plain entry after the one tested

// The pace xz files follow while it lives.
class XzPace {
 public:
  explicit XzPace(disc::ParallelPace pace, unsigned toggle_fills = 1) {
    setting_.pace = pace;
    setting_.toggle_fills = toggle_fills;
    disc::set_xz_pace(&setting_);
  }
  ~XzPace() { disc::set_xz_pace(nullptr); }
  XzPace(const XzPace&) = delete;
  XzPace& operator=(const XzPace&) = delete;

 private:
  disc::PaceSetting setting_;
};

class XzThreadsTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  EnvSetting formats{"DISC_FORMATS", "all"};
};

// What the module gives for `bytes` as f.xz in blocks of `blocksize`, then
// a plain entry, with DISC_THREADS `threads`.
struct Reading {
  std::string data;  // the entry's blocks, the plain entry's left out
  std::string out;
};
Reading read_xz(const std::string& bytes, int blocksize, const char* threads) {
  ThreadsSetting setting(threads);
  write_file("f.xz", bytes);
  write_file("after.dat", kAfter);
  write_file("disc.info", "2 f.xz " + std::to_string(blocksize) + " after.dat 64");
  const ModuleRun run = run_in_process(0);
  std::string data = run.data();
  if (data.size() < kAfter.size() || data.compare(data.size() - kAfter.size(), kAfter.size(), kAfter) != 0)
    return {"(the plain entry after it was not delivered)", run.out};
  data.resize(data.size() - kAfter.size());
  return {data, run.out};
}

std::string flipped(const std::string& bytes, size_t at) {
  return with_byte(bytes, at, static_cast<char>(bytes.at(at) ^ 0x55));
}

// The size of a stream's index, from its footer (the stream's last 12 bytes).
size_t index_size(const std::string& stream) {
  uint32_t backward = 0;
  for (int i = 3; i >= 0; --i) backward = backward << 8 | static_cast<unsigned char>(stream.at(stream.size() - 8 + i));
  return (backward + 1) * 4;
}

// Files as the xz tool writes them: each read at every DISC_THREADS, on
// threads from the first byte where there are several, gives what the
// tool decompresses.
TEST_F(XzThreadsTest, ToolFilesGiveWhatTheToolDecompressesOnAnyThreads) {
  write_file("a.dat", event_data(3 << 20, 31));
  write_file("b.dat", event_data(300000, 32));
  const struct {
    const char* make;
    bool several;  // blocks with their sizes, that threads decode
  } tools[] = {
      {"xz -T4 -6 --block-size=262144 -c a.dat > f.xz", true},
      {"xz -T4 -6 --block-size=262144 -c a.dat > f.xz && xz -T1 -1 -c b.dat >> f.xz", true},
      {"xz -T4 -6 -c a.dat > f.xz", false},                          // one block, with its sizes
      {"xz -T1 -6 --block-size=262144 -c a.dat > f.xz", false},      // blocks without sizes
      {"xz -T1 -6 -c a.dat > f.xz", false},
  };
  const XzPace always(disc::ParallelPace::kAlways);
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.make);
    ASSERT_EQ(std::system(tool.make), 0) << "xz-utils is among the packages the tests need";
    ASSERT_EQ(std::system("xz -dc f.xz > expected.dat"), 0);
    const std::string file = read_file("f.xz"), expected = whole_blocks(read_file("expected.dat"), 4096);
    for (const char* threads : {"1", "2", "4", "8"}) {
      SCOPED_TRACE(std::string("DISC_THREADS=") + threads);
      const uint64_t threaded = disc::xz_thread_counts().threaded;
      const Reading got = read_xz(file, 4096, threads);
      EXPECT_TRUE(got.data == expected) << got.data.size() << " bytes, not " << expected.size();
      EXPECT_EQ(got.out, msg::opened("f.xz") + msg::opened("after.dat"));
      if (tool.several && *threads >= '4') {
        EXPECT_GT(disc::xz_thread_counts().threaded, threaded) << "not decoded on threads";
      }
    }
  }
}

// On the measured path, before the host's pace is known, a file whose
// index lists several blocks goes to liblzma's threads at its first byte
// where the CPUs are free; one block, or a busy machine, on one thread.
TEST_F(XzThreadsTest, BlocksListedByTheIndexGoToTheThreadsAtOnce) {
  const std::string data = event_data(2 << 20, 37);
  const struct {
    const char* what;
    std::string file;
    double free_cpus;
    bool threaded;
  } cases[] = {{"blocks", xz_stream(data, 1, LZMA_CHECK_CRC64, 256 << 10), 15, true},
               {"blocks, a busy machine", xz_stream(data, 1, LZMA_CHECK_CRC64, 256 << 10), 3.5, false},
               {"one block", xz_stream(data, 1), 15, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("m.xz", c.file);
    const uint64_t before = disc::xz_thread_counts().threaded;
    EXPECT_TRUE(read_with_free_cpus(disc::Format::kXz, "m.xz", c.free_cpus) == data);
    EXPECT_EQ(disc::xz_thread_counts().threaded > before, c.threaded);
  }
}

// Threads started and taken back by the policy fill after fill: each time
// the file is decoded anew from its start, the output given dropped.
TEST_F(XzThreadsTest, ThreadsStartedAndStoppedAgainGiveTheSameBlocks) {
  const std::string data = event_data(2 << 20, 33);
  const std::string file = xz_stream(data, 1, LZMA_CHECK_CRC64, 100000);
  for (const unsigned fills : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(fills) + " fills a phase");
    const XzPace toggle(disc::ParallelPace::kToggle, fills);
    const disc::XzThreadCounts before = disc::xz_thread_counts();
    const Reading got = read_xz(file, 1000, "4");
    EXPECT_TRUE(got.data == whole_blocks(data, 1000)) << got.data.size() << " bytes";
    EXPECT_EQ(got.out, msg::opened("f.xz") + msg::opened("after.dat"));
    const disc::XzThreadCounts after = disc::xz_thread_counts();
    EXPECT_GT(after.threaded, before.threaded + 1);
    EXPECT_GT(after.back_in_order, before.back_in_order + 1);
  }
}

// Each fixture shows one fault: on threads the same blocks come before it
// as on one thread, and the same message.
TEST_F(XzThreadsTest, DamageEndsTheDataWhereOneThreadEndsIt) {
  const std::string data = event_data(2 << 20, 34);
  const std::string f = xz_stream(data, 6, LZMA_CHECK_CRC64, 256 << 10);
  const std::string crc32_file = xz_stream(data, 6, LZMA_CHECK_CRC32, 256 << 10);
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
    bool threaded;  // threads decode it (its index is whole)
  } cases[] = {
      {"a flip in the first block's data", flipped(f, 300), "compressed data is corrupt (LZMA_DATA_ERROR)", true},
      {"a flip in a middle block's data", flipped(f, f.size() / 2), "compressed data is corrupt (LZMA_DATA_ERROR)", true},
      {"a bad check in the last block", flipped(f, f.size() - 12 - index_size(f) - 2),
       "compressed data is corrupt (LZMA_DATA_ERROR)", true},
      {"a bad CRC-32 in the last block", flipped(crc32_file, crc32_file.size() - 12 - index_size(crc32_file) - 1),
       "compressed data is corrupt (LZMA_DATA_ERROR)", true},
      {"cut in the middle", f.substr(0, f.size() / 2), "unexpected end of file", false},
      {"cut in the index", f.substr(0, f.size() - 14), "unexpected end of file", false},
      {"trailing junk", f + "junk after the data", "compressed data is corrupt (LZMA_DATA_ERROR)", false},
      {"stream padding not a multiple of 4", f + std::string(3, '\0'), "compressed data is corrupt (LZMA_DATA_ERROR)",
       false},
      {"a second stream, cut", f + f.substr(0, f.size() / 3), "unexpected end of file", false},
  };
  const XzPace always(disc::ParallelPace::kAlways);
  for (const auto& c : cases) {
    for (const int blocksize : {512, 65536}) {
      SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(blocksize));
      const Reading one = read_xz(c.bytes, blocksize, "1");
      EXPECT_EQ(one.out, msg::opened("f.xz") + msg::read_error("f.xz", c.reason) + msg::opened("after.dat"));
      EXPECT_TRUE((data + data).compare(0, one.data.size(), one.data) == 0) << "not the data's start";
      for (const char* threads : {"4", "8"}) {
        SCOPED_TRACE(std::string("DISC_THREADS=") + threads);
        const uint64_t threaded = disc::xz_thread_counts().threaded;
        const Reading many = read_xz(c.bytes, blocksize, threads);
        EXPECT_EQ(many.data.size(), one.data.size());
        EXPECT_TRUE(many.data == one.data);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(disc::xz_thread_counts().threaded > threaded, c.threaded);
      }
    }
  }
}

// A child forked amid a file decoded on threads has none of them: it
// decodes the file anew on one thread and gives the rest, then the fault
// where there is one, exactly as reading in order does.
TEST_F(XzThreadsTest, ForkedChildReadsOnWithoutTheParentsThreads) {
  SKIP_FORK_AMID_THREADS_UNDER_ASAN();
  constexpr size_t kBlock = 4096;
  constexpr size_t kForkEvery = 512 * kBlock;
  const std::string data = event_data(12 << 20, 35);
  const std::string intact = xz_stream(data, 1, LZMA_CHECK_CRC64, 1 << 20);
  const XzPace always(disc::ParallelPace::kAlways);
  for (const std::string& file : {intact, flipped(intact, intact.size() * 3 / 4)}) {
    SCOPED_TRACE(&file == &intact ? "intact" : "damaged");
    write_file("f.xz", file);
    write_file("disc.info", "1 f.xz 4096");
    std::string expected, expected_out;
    {
      ThreadsSetting in_order("1");
      Session session(0);
      int new_file = 0;
      while (const char* block = session.source().get_block(&new_file)) expected.append(block, kBlock);
      expected_out = session.out();
    }
    ThreadsSetting threads("4");
    const uint64_t threaded = disc::xz_thread_counts().threaded;
    Session session(0);
    int new_file = 0;
    std::string delivered;
    int children = 0;
    for (const char* block; (block = session.source().get_block(&new_file));) {
      delivered.append(block, kBlock);
      if (delivered.size() % kForkEvery || delivered.size() == expected.size()) continue;
      std::fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const uint64_t forked = disc::xz_thread_counts().forked;
        std::string rest;
        while ((block = session.source().get_block(&new_file))) rest.append(block, kBlock);
        const bool same = delivered + rest == expected && session.out() == expected_out;
        _exit(!same ? 1 : disc::xz_thread_counts().forked > forked ? 0 : 2);
      }
      ++children;
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_NE(WEXITSTATUS(status), 1) << "the child forked after " << delivered.size()
                                        << " bytes gave other blocks or messages";
      // Forked before the parent's decoder ended, the child left it.
      if (delivered.size() + 5 * disc::kChunkSize < expected.size()) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "forked after " << delivered.size() << " bytes, on no threads";
      }
    }
    EXPECT_GE(children, 3);
    EXPECT_TRUE(delivered == expected);
    EXPECT_EQ(session.out(), expected_out);
    EXPECT_GT(disc::xz_thread_counts().threaded, threaded);
  }
}

// One .lz member of `data`, as lzip writes it: "LZIP", version 1, the
// dictionary's size, LZMA data with an end marker, then the CRC-32 and
// size of the data and the member's size.
std::string lzip_member(const std::string& data) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  options.dict_size = 1 << 23;
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string member = std::string("LZIP\x01\x17", 6);
  std::string lzma(data.size() + data.size() / 2 + 4096, '\0');
  size_t written = 0;
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&stream, filters), LZMA_OK);
  stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<uint8_t*>(&lzma[0]);
  stream.avail_out = lzma.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  written = lzma.size() - stream.avail_out;
  lzma_end(&stream);
  member += lzma.substr(0, written);
  auto put = [&member](uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) member.push_back(static_cast<char>(value >> (8 * i)));
  };
  put(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())), 4);
  put(data.size(), 8);
  put(member.size() + 8, 8);  // the member with this field
  return member;
}

// Bytes of every kind after an .lz member under an .xz name: where the xz
// tool ignores them (status 0) the module delivers the data with no
// message; where the tool fails, the module reports the same fault.
TEST_F(XzThreadsTest, BytesAfterAnLzipMemberAreTakenAsTheXzToolTakesThem) {
  const std::string data = event_data(200000, 36);
  const std::string member = lzip_member(data);
  const struct {
    const char* what;
    std::string after;
    const char* reason;  // null: the tool's status is 0
    std::string data;
  } cases[] = {
      {"nothing", "", nullptr, data},
      {"a byte", "x", nullptr, data},
      {"garbage", "junk after the data", nullptr, data},
      {"an L", "L", nullptr, data},
      {"LZI", "LZI", nullptr, data},
      {"LZ and garbage", "LZxx", nullptr, data},
      {"a NUL", std::string(1, '\0'), nullptr, data},
      {"four NULs", std::string(4, '\0'), nullptr, data},
      {"many NULs", std::string(1000, '\0'), nullptr, data},
      {"an xz stream's magic", std::string("\xfd" "7zXZ\0", 6), nullptr, data},
      {"another member, then garbage", member + "garbage", nullptr, data + data},
      {"the magic alone", "LZIP", "unexpected end of file", data},
      {"a member's header alone", std::string("LZIP\x01\x17", 6), "unexpected end of file", data},
      {"the magic and a bad version", "LZIPx", "unsupported options (LZMA_OPTIONS_ERROR)", data},
      {"a header and garbage", std::string("LZIP\x01\x17") + "abc", "compressed data is corrupt (LZMA_DATA_ERROR)",
       data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = member + c.after;
    write_file("f.xz", file);
    const int tool = std::system("xz -dc f.xz > expected.dat 2>/dev/null");
    ASSERT_TRUE(WIFEXITED(tool));
    EXPECT_EQ(WEXITSTATUS(tool), c.reason ? 1 : 0) << "the xz tool takes it otherwise";
    if (!c.reason) {
      EXPECT_TRUE(read_file("expected.dat") == c.data);
    }
    for (const char* threads : {"0", "4"}) {
      SCOPED_TRACE(std::string("DISC_THREADS=") + threads);
      const Reading got = read_xz(file, 1000, threads);
      EXPECT_TRUE(got.data == whole_blocks(c.data, 1000)) << got.data.size() << " bytes";
      EXPECT_EQ(got.out, msg::opened("f.xz") + (c.reason ? msg::read_error("f.xz", c.reason) : "") +
                             msg::opened("after.dat"));
    }
  }
}

#endif  // DISC_HAVE_XZ

}  // namespace
}  // namespace disc_test
