// Reads interrupted by a signal, as on a file system whose reads can be
// interrupted (a FUSE mount, say) in a host whose timer signal is
// installed without SA_RESTART: the stream arrives whole all the same.
// A shim in place of the C library's read and pread fails every other
// read of a data file with EINTR, before reading anything.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "test_support.h"
#ifdef DISC_HAVE_ISAL
#include "gzip/parallel/parallel_inflate.h"
#endif

namespace {

std::atomic<bool> interrupting{false};
std::atomic<long> interrupted{0};
thread_local bool interrupted_last = false;  // this thread's last read of a data file

// A data file of the scratch directory, not the list (whose stdio stream
// would take EINTR as an error of its own).
bool is_data_file(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  const char* name = std::strrchr(target, '/');
  return std::strstr(target, "/disc-test-") && name && std::strcmp(name, "/disc.info") != 0;
}

// Every other read of a data file in each thread: the first try of every
// read that follows one that went through.
bool interrupt_now(int fd) {
  if (!interrupting.load() || !is_data_file(fd)) return false;
  interrupted_last = !interrupted_last;
  if (!interrupted_last) return false;
  interrupted.fetch_add(1);
  errno = EINTR;
  return true;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  if (interrupt_now(fd)) return -1;
  return syscall(SYS_read, fd, buffer, count);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (interrupt_now(fd)) return -1;
  return syscall(SYS_pread64, fd, buffer, count, offset);
}

namespace disc_test {
namespace {

class InterruptedReadTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(InterruptedReadTest, EveryEntryArrivesWhole) {
  const std::string a = event_data(3 << 20, 50), b = event_data(300000, 51);
  // A stored block's lengths that disagree: zlib reads the member again
  // for its reason, finer than ISA-L's.
  std::string damaged = gzip(b, 0);
  damaged[13] ^= 0x55;
  dir.write("two.gz", gzip(a) + gzip(b));
  dir.write("damaged.gz", damaged);
  dir.write("cut.gz", gzip(b).substr(0, 100000));
  dir.write("plain.dat", b);
  dir.write("disc.info", "4 two.gz 4096 damaged.gz 4096 cut.gz 4096 plain.dat 4096");
#ifdef DISC_HAVE_ISAL
  // Small chunks: the large member is decoded on several threads, whose
  // reads are interrupted too.
  disc::ParallelSettings settings;
  settings.chunk = 65536;
  settings.pace = disc::ParallelPace::kAlways;
  disc::set_parallel_settings(settings);
#endif
  for (const disc::GzipReader reader : {disc::GzipReader::kZlib, disc::kDefaultGzipReader}) {
    for (const char* threads : {"0", "1", "8"}) {
      SCOPED_TRACE(std::string(reader == disc::GzipReader::kZlib ? "zlib" : "ISA-L") + ", DISC_THREADS=" + threads);
      ThreadsSetting setting(threads);
      const ModuleRun expected = run_in_process(0, "disc.info", reader);
      interrupted = 0;
#ifdef DISC_HAVE_ISAL
      const long started = disc::parallel_counts().started;
#endif
      interrupting = true;
      const ModuleRun got = run_in_process(0, "disc.info", reader);
      interrupting = false;
#ifdef DISC_HAVE_ISAL
      if (reader == disc::GzipReader::kIsal && std::string(threads) == "8") {
        EXPECT_GT(disc::parallel_counts().started, started);  // decoded in parallel
      }
#endif
      EXPECT_GT(interrupted.load(), 10);  // the shim did interrupt reads
      EXPECT_EQ(got.out, expected.out);
      EXPECT_TRUE(got.data() == expected.data());
      EXPECT_EQ(expected.out.find("Read error on two.gz"), std::string::npos);  // the fixture
    }
  }
#ifdef DISC_HAVE_ISAL
  disc::set_parallel_settings({});
#endif
}

}  // namespace
}  // namespace disc_test
