// The module's own reading thread: chosen by DISC_THREADS, and safe in a
// host's process (exit, fork).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/cpu_count.h"
#include "test_support.h"
#ifdef DISC_HAVE_ISAL
#include "gzip/parallel/parallel_inflate.h"
#endif

namespace disc_test {
namespace {

int cpu_count() { return disc::usable_cpus(); }

bool several_cpus() { return cpu_count() > 1; }

class ReadAheadTest : public ::testing::Test {
 protected:
  ScratchDir dir;

  // `data` as a plain file and as a gzip file, big.dat and big.gz.
  void write_both(const std::string& data) {
    dir.write("big.dat", data);
    dir.write("big.gz", gzip(data));
  }
  // The next `count` blocks of `size` bytes.
  static std::string blocks(Session& session, int count, size_t size) {
    int new_file = 0;
    std::string got;
    for (int i = 0; i < count; ++i) got.append(session.source().get_block(&new_file), size);
    return got;
  }
};

#ifdef DISC_HAVE_ISAL
// While it lives, a large gzip member is decoded in parallel from its
// start, however fast the host takes the data.
struct ParallelFromTheStart {
  ParallelFromTheStart() {
    disc::ParallelSettings settings;
    settings.pace = disc::ParallelPace::kAlways;
    disc::set_parallel_settings(settings);
  }
  ~ParallelFromTheStart() { disc::set_parallel_settings({}); }
};
#endif

TEST_F(ReadAheadTest, DiscThreadsChoosesHowToRead) {
  const std::string data = event_data(3 * 4096, 1);
  dir.write("a.dat", data);
  dir.write("disc.info", "1 a.dat 4096");
  const std::string warning = "get_block : DISC_THREADS must be a number from 0 to 64, not \"";
  // Unset: the CPUs the process can use, at most 8 (none but the host's
  // thread with one).
  const int default_threads = cpu_count() < 2 ? 0 : std::min(cpu_count(), 8);
  const struct {
    const char* value;
    bool ahead;
    bool warns;
    int threads;  // decoding a large gzip member
  } cases[] = {
      {nullptr, several_cpus(), false, default_threads}, {"1", several_cpus(), false, several_cpus() ? 1 : 0},
      {"0", false, false, 0},                            {"2", true, false, 2},
      {"64", true, false, 64},                           {"65", several_cpus(), true, default_threads},
      {"-1", several_cpus(), true, default_threads},     {"2x", several_cpus(), true, default_threads},
      {"yes", several_cpus(), true, default_threads},    {"", several_cpus(), true, default_threads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ThreadsSetting setting(c.value);
    Session session(0);
    std::string delivered;
    int new_file = 0;
    while (const char* block = session.source().get_block(&new_file)) delivered.append(block, 4096);
    EXPECT_EQ(session.source().reads_ahead(), c.ahead);
    EXPECT_EQ(session.source().decode_threads(), c.threads);
    EXPECT_EQ(session.err(), c.warns ? warning + c.value + "\": reading with the default\n" : "");
    EXPECT_EQ(session.out(), msg::opened("a.dat"));
    EXPECT_EQ(delivered, data);
  }
}

// The reading thread must not hold the process: a host that ends in the
// middle of a list ends at once, with its own status.
TEST_F(ReadAheadTest, HostThatExitsInTheMiddleEndsWithItsStatus) {
  const std::string data = event_data(8 << 20, 2);
  write_both(data);  // the gzip file large enough to be decoded on several threads
  for (const char* name : {"big.dat", "big.gz"}) {
    SCOPED_TRACE(name);
    dir.write("disc.info", std::string("2 ") + name + " 512 " + name + " 512");
    setenv("C_HOST_EXIT_AFTER", "3", 1);
    const HostRun run = run_host("0", 512);
    unsetenv("C_HOST_EXIT_AFTER");
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_EQ(run.data, data.substr(0, 3 * 512));
    EXPECT_EQ(run.out, msg::opened(name));
  }
}

// A child forked in the middle of a file reads on in a thread of its own,
// on its own descriptor: child, parent and a grandchild all get the rest
// of the file.
TEST_F(ReadAheadTest, ForkedChildReadsOnApartFromItsParent) {
  constexpr size_t kBlock = 4096;
  const std::string data = event_data(6 << 20, 3);
  write_both(data);
#ifdef DISC_HAVE_ISAL
  const ParallelFromTheStart parallel;
#endif
  for (const char* name : {"big.dat", "big.gz"}) {
    SCOPED_TRACE(name);
    dir.write("disc.info", std::string("1 ") + name + " 4096");
    Session session(0);
    int new_file = 0;
    const std::string before = blocks(session, 10, kBlock);
    ASSERT_EQ(before, data.substr(0, before.size()));
    // Read in the host's thread, parent and child share the file's offset,
    // as any two processes do that a fork made of one with a file open.
    if (!session.source().reads_ahead()) GTEST_SKIP() << "no reading thread";
    auto read_rest = [&session, &new_file] {
      std::string rest;
      while (const char* block = session.source().get_block(&new_file)) rest.append(block, kBlock);
      return rest;
    };
    const std::string expected = data.substr(before.size());
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // which forks again at once, before its own worker runs
      const pid_t grandchild = fork();
      if (grandchild == 0) _exit(read_rest() == expected ? 0 : 1);
      bool apart = read_rest() == expected;
      int grandchild_status = 0;
      apart = apart && waitpid(grandchild, &grandchild_status, 0) == grandchild && WIFEXITED(grandchild_status) &&
              WEXITSTATUS(grandchild_status) == 0;
      _exit(apart ? 0 : 1);
    }
#ifdef DISC_HAVE_ISAL
    const uint64_t chained_before = disc::parallel_counts().chained;
#endif
    EXPECT_EQ(read_rest(), expected);
#ifdef DISC_HAVE_ISAL
    // With several threads, the gzip file was decoded on them (in the
    // parent; the children read on in order).
    if (session.source().decode_threads() >= disc::kMinParallelThreads && name == std::string("big.gz")) {
      EXPECT_GT(disc::parallel_counts().chained, chained_before);
    }
#endif
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child or grandchild read other blocks";
  }
}

#ifdef DISC_HAVE_ISAL
// A child forked while a gzip member decoded on several threads is being
// given out decodes on in order from where the parent's decoder was: the
// rest of the member, then its end or its fault, with the messages of
// decoding in order all along.  The output is whole chunks of the ring,
// so that the reading thread's last full read ends exactly at the member's
// end: forked with that read done (the ring full), the child takes over
// with every byte of the member given out.  Damaged late, the member's
// fault is judged again by zlib from the CRC-32 of what was given out,
// which the child works out from where the parent was.
TEST_F(ReadAheadTest, ForkedChildReadsTheEndOfAGzipMemberDecodedInParallel) {
  constexpr size_t kBlock = 4096;
  constexpr size_t kForkEvery = 64 * kBlock;
  const std::string data = event_data(6 * disc::kChunkSize, 5);
  const std::string intact = gzip(data);
  for (const std::string& file : {intact, with_byte(intact, 3950105, -1)}) {
    SCOPED_TRACE(&file == &intact ? "intact" : "damaged");
    dir.write("big.gz", file);
    dir.write("disc.info", "1 big.gz 4096");
    std::string expected, expected_out;
    {
      ThreadsSetting in_order("0");
      Session session(0);
      int new_file = 0;
      while (const char* block = session.source().get_block(&new_file)) expected.append(block, kBlock);
      expected_out = session.out();
    }
    ThreadsSetting threads("4");
    const ParallelFromTheStart parallel;
    const uint64_t chained_before = disc::parallel_counts().chained;
    Session session(0);
    int new_file = 0;
    std::string delivered;
    for (const char* block; (block = session.source().get_block(&new_file));) {
      delivered.append(block, kBlock);
      if (delivered.size() % kForkEvery || delivered.size() == expected.size()) continue;
      // Each child reads the rest and is waited for before the parent reads
      // on, so that the parent's reading thread has filled the ring again.
      std::fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::string rest;
        while ((block = session.source().get_block(&new_file))) rest.append(block, kBlock);
        _exit(delivered + rest == expected && session.out() == expected_out ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the child forked after " << delivered.size() << " bytes gave other blocks or messages";
    }
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(session.out(), expected_out);
    EXPECT_GT(disc::parallel_counts().chained, chained_before);  // the parent decoded on several threads
  }
}
#endif

// A child that cannot open the file anew would read on the parent's offset:
// it gives what was read ahead before the fork, then a read error.
TEST_F(ReadAheadTest, ForkedChildThatCannotReadApartReportsIt) {
  constexpr size_t kBlock = 4096;
  const std::string data = event_data(6 << 20, 4);
  write_both(data);
  for (const char* name : {"big.dat", "big.gz"}) {
    SCOPED_TRACE(name);
    dir.write("disc.info", std::string("1 ") + name + " 4096");
    Session session(0);
    int new_file = 0;
    const std::string before = blocks(session, 10, kBlock);
    if (!session.source().reads_ahead()) GTEST_SKIP() << "no reading thread";
    std::fflush(nullptr);
    DescriptorLimit limit;  // no descriptor free: the child cannot open the file again
    const pid_t child = fork();
    if (child == 0) {
      std::string rest;
      while (const char* block = session.source().get_block(&new_file)) rest.append(block, kBlock);
      const std::string delivered = before + rest;
      const bool prefix =
          rest.size() < data.size() - before.size() && data.compare(0, delivered.size(), delivered) == 0;
      const bool reported = session.out() == msg::opened(name) + msg::read_error(name, std::strerror(EMFILE));
      _exit(prefix && reported ? 0 : 1);
    }
    limit.restore();
    ASSERT_GE(child, 0);
    std::string rest;
    while (const char* block = session.source().get_block(&new_file)) rest.append(block, kBlock);
    EXPECT_EQ(before + rest, data);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child gave other blocks or messages";
  }
}

}  // namespace
}  // namespace disc_test
