// A gzip file's window index kept by a first read and used by the next:
// the same bytes and the same verdict with and without it, in order and on
// threads; kept only from a whole clean read of a file that stayed as it
// was, and never used for a file that changed.
#include <gtest/gtest.h>

#ifdef DISC_HAVE_ISAL
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gzip/gzip_stream.h"
#include "gzip/parallel/parallel_inflate.h"
#include "index/index_store.h"
#include "index_walker.h"
#include "test_support.h"

namespace disc_test {
namespace {

constexpr uint64_t kStep = 16 << 10;  // checkpoints 16 KiB of compressed data apart

struct Read {
  std::string data;
  std::string error;
  disc::IndexUse index;  // what the stream says the index did
};

std::string absolute(const std::string& name) { return std::filesystem::absolute(name).string(); }

// The file `name` read whole by the ISA-L reader on `threads` threads, with
// its index kept in `dir` (empty: none), and `budget` deciding on threads
// where the pace is measured.
Read read_gzip(const std::string& name, int threads, const std::string& dir, disc::ThreadBudget* budget = nullptr) {
  char buffer[disc::kPlainBufferSize];
  disc::PlainFile plain(name.c_str(), buffer, sizeof buffer);
  disc::GzipStream stream =
      disc::GzipStream::adopt(plain, disc::GzipReader::kIsal, threads, disc::IndexPlace{dir, absolute(name), kStep});
  if (budget) stream.set_budget(budget);
  Read read;
  std::string piece(300000, '\0');
  for (size_t n; (n = stream.read(piece.data(), piece.size())) > 0;) read.data.append(piece, 0, n);
  read.error = stream.error() ? stream.error() : "";
  read.index = stream.index_use();
  return read;
}

// The identity of the file `name` as a reader sees it (false: none).
bool identity_of(const std::string& name, disc::FileIdentity* identity) {
  const int fd = ::open(name.c_str(), O_RDONLY);
  const bool known = disc::identity_of(fd, absolute(name), identity);
  ::close(fd);
  return known;
}

std::optional<disc::WindowIndex> index_of(const std::string& name, const std::string& dir) {
  disc::FileIdentity identity;
  disc::IndexError error;
  return identity_of(name, &identity) ? disc::load_index(dir, identity, &error) : std::nullopt;
}

size_t files_in(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Chunks small and the threads used whatever the pace, so that a member
// goes to them from its start and every checkpoint begins a chunk.
class IndexReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disc::ParallelSettings settings;
    settings.chunk = 2048;
    settings.output = 96 << 10;
    settings.pace = disc::ParallelPace::kAlways;
    disc::set_parallel_settings(settings);
    std::filesystem::create_directory("index");
  }
  void TearDown() override { disc::set_parallel_settings({}); }

  ScratchDir scratch_;
  const std::string dir_ = "index";
};

const std::string& one_member() {
  static const std::string bytes = gzip(event_data(1500000, 3), 6);
  return bytes;
}
const std::string& members() {
  static const std::string bytes = gzip(event_data(600000, 4), 6) + gzip(event_data(300000, 5), 1) +
                                   gzip(event_data(700000, 6), 9);
  return bytes;
}

// A first read in order keeps an index whose every checkpoint, replayed by
// zlib's raw inflate from its bit with its window, gives the file's bytes
// to the next; then reads with it, in order and on threads, give exactly
// the bytes and the verdict of a read without it.
TEST_F(IndexReplayTest, KeptInOrderAndUsedOnThreads) {
  for (const std::string* bytes : {&one_member(), &members()}) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    write_file("f.gz", *bytes);
    const Read plain = read_gzip("f.gz", 1, "");
    ASSERT_EQ(plain.error, "");
    ASSERT_EQ(files_in(dir_), 0u);
    EXPECT_FALSE(plain.index.used || plain.index.written);

    const Read first = read_gzip("f.gz", 1, dir_);
    EXPECT_EQ(first.data, plain.data);
    EXPECT_EQ(first.error, "");
    EXPECT_TRUE(first.index.written && !first.index.used);  // as disc-host --entries tells it
    const std::optional<disc::WindowIndex> index = index_of("f.gz", dir_);
    ASSERT_TRUE(index);
    ASSERT_GT(index->checkpoints.size(), 2 * index->members.size());  // checkpoints inside members, not only at their starts
    for (size_t k = 0; k < index->checkpoints.size(); ++k)
      ASSERT_TRUE(decodes_from(*bytes, *index, k, plain.data)) << "checkpoint " << k;

    for (int threads : {1, 2, 4, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const disc::ParallelCounts before = disc::parallel_counts();
      const Read again = read_gzip("f.gz", threads, dir_);
      EXPECT_EQ(again.data, plain.data);
      EXPECT_EQ(again.error, "");
      EXPECT_FALSE(again.index.written);
      EXPECT_EQ(again.index.used, threads >= 3);
      const disc::ParallelCounts after = disc::parallel_counts();
      // Every chunk begins at a checkpoint: none is looked for, none decoded again.
      if (threads >= 3) {  // fewer read in order
        EXPECT_GT(after.started, before.started);
        EXPECT_EQ(after.chained, before.chained);
        EXPECT_EQ(after.decoded_again, before.decoded_again);
        EXPECT_EQ(after.in_order, before.in_order);
      }
    }
  }
}

// Blocks of a few hundred bytes over four letters, whose end-of-block
// codes are short: many end in a symbol whose code ends in the byte that
// holds the next block's first bit, among the bits before it, so that a
// decoder given the bytes before that byte has not made its output yet
// when the place is proved.  With a checkpoint at every block, many 7 bits
// into their byte, a replay on threads decodes every chunk from its
// checkpoint to the next, and gives the file's bytes.
TEST_F(IndexReplayTest, ChunksEndWhereTheBlocksLastCodeEndsInTheNextOnesByte) {
  std::string letters(80000, 'a');
  uint32_t seed = 11;
  for (char& c : letters) c = "abcd"[(seed = seed * 1103515245 + 12345) >> 30];
  const std::string bytes = gzip(letters, 6, false, 1);
  write_file("f.gz", bytes);
  disc::FileIdentity identity;
  ASSERT_TRUE(identity_of("f.gz", &identity));
  const std::optional<disc::WindowIndex> index = walk_gzip(bytes, identity, 1).index;
  ASSERT_TRUE(index);
  size_t late_in_their_byte = 0;
  for (const disc::Checkpoint& point : index->checkpoints) late_in_their_byte += (point.bit & 7) == 7;
  ASSERT_GE(late_in_their_byte, 10u);
  disc::IndexError error;
  ASSERT_TRUE(disc::save_index(dir_, *index, &error));

  const disc::ParallelCounts before = disc::parallel_counts();
  const Read replay = read_gzip("f.gz", 4, dir_);
  const disc::ParallelCounts after = disc::parallel_counts();
  EXPECT_EQ(replay.data, letters);
  EXPECT_EQ(replay.error, "");
  EXPECT_TRUE(replay.index.used);
  EXPECT_GT(after.started, before.started);
  EXPECT_EQ(after.decoded_again, before.decoded_again);
  EXPECT_EQ(after.in_order, before.in_order);
}

// On the measured path a host takes, a member whose index lists places
// inside it splits from its start: it goes to the threads at its first
// byte, before the host's pace or one decoder's rate is known, and all of
// it is given out from them.  Once the chunks begun at its places have
// timed one decoder, a host known to be slower than that has the rest
// decoded in order.  The bytes are the file's every way.
TEST_F(IndexReplayTest, AMemberWithPlacesGoesToTheThreadsAtItsStartAndIsJudgedThere) {
  write_file("f.gz", one_member());
  const Read plain = read_gzip("f.gz", 1, "");
  ASSERT_EQ(read_gzip("f.gz", 1, dir_).error, "");  // keeps the index
  disc::ParallelSettings settings = disc::parallel_settings();
  settings.pace = disc::ParallelPace::kMeasured;
  disc::set_parallel_settings(settings);
  disc::HostPace pace;
  pace.ring_warm = true;
  const struct {
    const char* what;
    uint64_t host_ns_per_mib;
    bool stopped;
  } cases[] = {{"the host's pace not known", 0, false},
               {"a host far faster than one decoder", 1, false},
               {"a host far slower than one decoder", uint64_t{1} << 40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disc::BudgetFacts facts;  // an idle machine
    facts.usable_cpus = 8;
    facts.free_cpus = 8;
    facts.host_ns_per_mib = c.host_ns_per_mib;
    disc::ThreadBudget budget(&pace);
    budget.use_facts(&facts);
    const disc::ParallelCounts before = disc::parallel_counts();
    const Read replay = read_gzip("f.gz", 4, dir_, &budget);
    const disc::ParallelCounts after = disc::parallel_counts();
    EXPECT_EQ(replay.data, plain.data);
    EXPECT_EQ(replay.error, "");
    EXPECT_TRUE(replay.index.used);
    EXPECT_EQ(after.started - before.started, 1u);
    EXPECT_EQ(after.stopped - before.stopped, c.stopped ? 1u : 0u);
    if (!c.stopped) {
      EXPECT_EQ(after.given_out - before.given_out, plain.data.size());
    }
  }
}

// A first read on threads keeps an index too, its checkpoints inside a
// member where the threads' chunks began (and, where decoding in order
// takes the member back after some chunks, where it then stands: after 86
// of these, a checkpoint falls early in a fill, its window partly from the
// fills the threads gave out); every
// one replays to the file's bytes, and a read with it gives the bytes and
// verdict of one without.
TEST_F(IndexReplayTest, KeptOnThreads) {
  for (const std::string* bytes : {&one_member(), &members()}) {
    write_file("f.gz", *bytes);
    const Read plain = read_gzip("f.gz", 1, "");
    ASSERT_EQ(plain.error, "");
    for (const auto& [threads, in_order_after] : {std::pair{4, 0L}, {8, 0L}, {4, 6L}, {4, 86L}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", in order after " + std::to_string(in_order_after));
      disc::ParallelSettings settings = disc::parallel_settings();
      settings.in_order_after = in_order_after;
      disc::set_parallel_settings(settings);
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      const disc::ParallelCounts before = disc::parallel_counts();
      const Read first = read_gzip("f.gz", threads, dir_);
      const disc::ParallelCounts after = disc::parallel_counts();
      EXPECT_EQ(first.data, plain.data);
      EXPECT_EQ(first.error, "");
      EXPECT_GT(after.started, before.started);
      EXPECT_EQ(after.in_order - before.in_order, in_order_after ? 1u : 0u);  // the first member wholly on the threads, or not
      const std::optional<disc::WindowIndex> index = index_of("f.gz", dir_);
      ASSERT_TRUE(index);
      const disc::IndexMember& first_member = index->members[0];
      ASSERT_GT(first_member.count, 2u);  // checkpoints where its chunks began
      for (size_t k = 0; k < index->checkpoints.size(); ++k)
        ASSERT_TRUE(decodes_from(*bytes, *index, k, plain.data)) << "checkpoint " << k;

      settings.in_order_after = 0;
      disc::set_parallel_settings(settings);
      const disc::ParallelCounts used_before = disc::parallel_counts();
      const Read again = read_gzip("f.gz", threads, dir_);
      const disc::ParallelCounts used_after = disc::parallel_counts();
      EXPECT_EQ(again.data, plain.data);
      EXPECT_EQ(again.error, "");
      // The chunks began at its checkpoints, each span as kept: none looked
      // for, none decoded again, no fall back to decoding in order.
      EXPECT_EQ(used_after.chained, used_before.chained);
      EXPECT_EQ(used_after.decoded_again, used_before.decoded_again);
      EXPECT_EQ(used_after.in_order, used_before.in_order);
    }
  }
}

// A read that found damage, or a cut, on threads or not, keeps no index;
// the files read as they do without a directory.
TEST_F(IndexReplayTest, KeptOnlyFromAWholeCleanRead) {
  const std::string& bytes = members();
  const std::string damaged_first = with_byte(bytes, 200000, static_cast<char>(bytes[200000] ^ 0x10));
  struct Case {
    const char* what;
    std::string bytes;
    int threads;
  } cases[] = {
      {"damaged on threads", damaged_first, 4},
      {"cut on threads", bytes.substr(0, 150000), 4},
      {"damaged", with_byte(bytes, bytes.size() / 2, static_cast<char>(bytes[bytes.size() / 2] ^ 0x10)), 1},
      {"a trailer damaged", with_byte(bytes, bytes.size() - 6, static_cast<char>(bytes[bytes.size() - 6] ^ 1)), 1},
      {"cut", bytes.substr(0, bytes.size() * 2 / 3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("f.gz", c.bytes);
    const Read plain = read_gzip("f.gz", c.threads, "");
    const Read read = read_gzip("f.gz", c.threads, dir_);
    EXPECT_EQ(read.data, plain.data);
    EXPECT_EQ(read.error, plain.error);
    EXPECT_EQ(files_in(dir_), 0u);
  }
}

// An index of the file before it changed is not used: rewritten with its
// size and mtime kept, appended to, or cut, it is no index of the file;
// and where an index stands for bytes the file no longer holds (one made
// from the old bytes for the file's identity now), the spans' CRC-32s
// find it out.  Each reads as it does without an index.
TEST_F(IndexReplayTest, FileChangedAfterItsIndexReadsAsWithout) {
  const std::string& bytes = one_member();
  std::string rewritten = gzip(event_data(1600000, 9), 6);
  rewritten.resize(bytes.size(), 'x');  // garbage after the member, to keep the size
  struct Case {
    const char* what;
    std::string bytes;
    bool forged;  // the index made from the old bytes for the new identity
  } cases[] = {
      {"rewritten, size and mtime kept", rewritten, false},
      {"appended", bytes + gzip("more", 6), false},
      {"truncated", bytes.substr(0, bytes.size() - 1000), false},
      {"damaged, its index made for it", with_byte(bytes, bytes.size() / 2, static_cast<char>(bytes[bytes.size() / 2] ^ 0x10)), true},
      {"rewritten, its index made for it", rewritten, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    write_file("f.gz", bytes);
    ASSERT_EQ(read_gzip("f.gz", 1, dir_).error, "");
    ASSERT_TRUE(index_of("f.gz", dir_));
    struct stat st;
    ASSERT_EQ(stat("f.gz", &st), 0);
    const int fd = ::open("f.gz", O_WRONLY | O_TRUNC);  // in place: the same inode
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fd);
    if (c.bytes.size() == bytes.size()) {  // the same size and mtime: only ctime tells
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, "f.gz", times, 0), 0);
    }
    EXPECT_FALSE(index_of("f.gz", dir_));
    if (c.forged) {
      const int rfd = ::open("f.gz", O_RDONLY);
      disc::FileIdentity now;
      ASSERT_TRUE(disc::identity_of(rfd, absolute("f.gz"), &now));
      ::close(rfd);
      const std::optional<disc::WindowIndex> index = walk_gzip(bytes, now, kStep).index;
      ASSERT_TRUE(index);
      disc::IndexError error;
      ASSERT_TRUE(disc::save_index(dir_, *index, &error));
      ASSERT_TRUE(index_of("f.gz", dir_));
    }
    for (int threads : {1, 4}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Read plain = read_gzip("f.gz", threads, "");
      const Read with = read_gzip("f.gz", threads, dir_);
      EXPECT_EQ(with.data, plain.data);
      EXPECT_EQ(with.error, plain.error);
    }
  }
}

// An index whose windows are wrong, its own CRC-32 good: a window that
// does not unpack, one that unpacks short, one of other bytes of the right
// size.  Each is found where a chunk is to begin with it, and the reads
// give the bytes and the verdict of a read without the index.
TEST_F(IndexReplayTest, AWrongWindowIsNeverUsed) {
  const std::string& bytes = one_member();
  write_file("f.gz", bytes);
  disc::FileIdentity identity;
  ASSERT_TRUE(identity_of("f.gz", &identity));
  const std::optional<disc::WindowIndex> made = walk_gzip(bytes, identity, kStep).index;
  ASSERT_TRUE(made);
  ASSERT_GT(made->checkpoints.size(), 4u);
  const std::string other(disc::kWindowSize, 'x');
  // `size` bytes of `other`, packed.
  const auto packed = [&other](uint32_t size) {
    std::string out;
    EXPECT_TRUE(disc::pack_window(reinterpret_cast<const unsigned char*>(other.data()), size, &out));
    return out;
  };
  const struct Case {
    const char* what;
    std::function<std::string(uint32_t window_size)> wrong;  // a checkpoint's packed window
  } cases[] = {
      {"not deflate data", [](uint32_t) { return std::string(100, '\xff'); }},
      {"a byte short", [&](uint32_t size) { return packed(size - 1); }},
      {"other bytes", [&](uint32_t size) { return packed(size); }},
  };
  const Read plain = read_gzip("f.gz", 4, "");
  ASSERT_EQ(plain.error, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disc::WindowIndex index = *made;
    for (size_t k = 1; k < index.checkpoints.size(); k += 2) {
      const std::string wrong = c.wrong(index.checkpoints[k].window_size);
      index.checkpoints[k].packed_at = index.packed.size();
      index.checkpoints[k].packed_size = static_cast<uint32_t>(wrong.size());
      index.packed += wrong;
    }
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    disc::IndexError error;
    ASSERT_TRUE(disc::save_index(dir_, index, &error));
    ASSERT_TRUE(index_of("f.gz", dir_));  // read: its windows are checked where used
    for (int threads : {1, 4}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Read with = read_gzip("f.gz", threads, dir_);
      EXPECT_EQ(with.data, plain.data);
      EXPECT_EQ(with.error, plain.error);
    }
  }
}

// DISC_INDEX through the module: unset, empty or unusable, no index and
// (for the unusable) one warning line; a directory, an index kept by an
// in-order read and used by the next; the messages and blocks the same
// every way.
TEST(IndexSettingTest, DiscIndexKeepsAnIndexAndChangesNothingTheHostSees) {
  ScratchDir dir;
  dir.write("f.gz", gzip(event_data(6 << 20, 8)));
  dir.write("not-a-dir", "x");
  mkdir("kept", 0755);
  dir.write("disc.info", "1 f.gz 4096");
  ModuleRun plain;
  {
    ThreadsSetting in_order("0");
    plain = run_in_process(0);
  }
  const auto warning = [](const std::string& value) {
    return "get_block : DISC_INDEX must name a directory the module can write, not \"" + value +
           "\": keeping no index\n";
  };
  const struct {
    const char* value;
    const char* threads;
    std::string err;
    size_t indexes;  // in kept/ afterwards
  } cases[] = {
      {nullptr, "0", "", 0},
      {"", "0", "", 0},
      {"not-a-dir", "0", warning("not-a-dir"), 0},
      {"missing", "0", warning("missing"), 0},
      {"kept", "0", "", 1},  // kept by an in-order read
      {"kept", "0", "", 1},  // and used
      {"kept", "4", "", 1},  // on threads
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "unset") + ", threads " + c.threads);
    EnvSetting setting("DISC_INDEX", c.value);
    ThreadsSetting threads(c.threads);
    const ModuleRun run = run_in_process(0);
    EXPECT_EQ(run.out, plain.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.data() == plain.data());
    EXPECT_EQ(files_in("kept"), c.indexes);
  }
}

}  // namespace
}  // namespace disc_test
#endif
