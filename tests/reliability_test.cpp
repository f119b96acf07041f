// Damaged, changing and unreadable files, and long lists.
#include <gtest/gtest.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gzip/parallel/parallel_inflate.h"
#include "module/block_source.h"
#include "test_support.h"

namespace disc_test {
namespace {

class ReliabilityTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

// A file that changes between calls: only whole blocks, none twice, none
// invented; then the next entry.
TEST_F(ReliabilityTest, FileChangingWhileItIsRead) {
  constexpr int kBlock = 4096;
  const std::string original = event_data(2 * disc::kPlainBufferSize + 3 * kBlock, 3);
  const std::string next = event_data(kBlock, 4);
  const std::string other = event_data(original.size(), 5);
  dir.write("next.dat", next);
  dir.write("disc.info", "2 changing.dat 4096 next.dat 4096");
  enum Change { kShrink, kGrow, kReplace };
  for (const Change change : {kShrink, kGrow, kReplace}) {
    SCOPED_TRACE(change);
    dir.write("changing.dat", original);
    Session session(0);
    std::string delivered;
    int new_file = 0;
    const char* block = nullptr;
    for (int i = 0; i < 3 && (block = session.source().get_block(&new_file)); ++i) delivered.append(block, kBlock);
    std::string expected = original;
    if (change == kShrink) {
      ASSERT_EQ(truncate("changing.dat", disc::kPlainBufferSize + 100), 0);
      expected.resize(disc::kPlainBufferSize + 100);  // what was read before stays readable
    } else if (change == kGrow) {
      std::FILE* file = std::fopen("changing.dat", "ab");
      std::fwrite(other.data(), 1, other.size(), file);
      std::fclose(file);
      expected += other;
    } else {
      dir.write("replacement.dat", other);
      ASSERT_EQ(rename("replacement.dat", "changing.dat"), 0);  // the open file reads on
    }
    while ((block = session.source().get_block(&new_file))) delivered.append(block, kBlock);
    ASSERT_GE(delivered.size(), next.size());
    EXPECT_EQ(delivered.substr(delivered.size() - next.size()), next);
    delivered.resize(delivered.size() - next.size());
    EXPECT_EQ(delivered, whole_blocks(expected, kBlock));
  }
}

#ifdef DISC_HAVE_ISAL
// A gzip file cut short while its member is decoded on threads, at a place
// inside the compressed bytes no thread has read yet: the threads' reads
// come back short there, and the member ends with a read error as it does
// in order (a decoder given fewer bytes than it asked for once asked again
// for ever).
TEST_F(ReliabilityTest, GzipFileCutWhileDecodedOnThreadsEnds) {
  const std::string packed = gzip(event_data(24 << 20, 8));
  disc::ParallelSettings settings;
  settings.chunk = 64 << 10;
  settings.pace = disc::ParallelPace::kAlways;
  disc::set_parallel_settings(settings);
  const ThreadsSetting threads("8");
  for (const size_t cut : {packed.size() / 2 + 12345, packed.size() * 3 / 4 + 777}) {
    SCOPED_TRACE(cut);
    dir.write("cut.gz", packed);
    dir.write("disc.info", "1 cut.gz 4096");
    Session session(disc::kTraceBit);
    int new_file = 0;
    ASSERT_TRUE(session.source().get_block(&new_file));
    ASSERT_EQ(truncate("cut.gz", static_cast<off_t>(cut)), 0);
    size_t blocks = 1;
    while (session.source().get_block(&new_file)) ++blocks;
    EXPECT_LT(blocks * 4096, size_t{24} << 20);
    EXPECT_NE(session.out().find("Read error on cut.gz"), std::string::npos) << session.out();
  }
  disc::set_parallel_settings({});
}
#endif

TEST_F(ReliabilityTest, UnreadableFilesAreReportedAsNotPresent) {
  const std::string data = event_data(100, 6);
  dir.write("locked.dat", data);
  ASSERT_EQ(mkdir("closed", 0755), 0);
  dir.write("closed/inside.dat", data);
  dir.write("ok.dat", data);
  ASSERT_EQ(chmod("locked.dat", 0), 0);
  ASSERT_EQ(chmod("closed", 0600), 0);  // not searchable
  dir.write("disc.info", "3 locked.dat 10 closed/inside.dat 10 ok.dat 10");
  const ModuleRun run = run_unprivileged(0);  // root would read them anyway
  EXPECT_EQ(run.out, msg::missing() + msg::missing() + msg::opened("ok.dat"));
  EXPECT_EQ(run.data(), data);
}

// kEntries entries of 100-byte blocks, in turn: a plain file of 10 blocks,
// a gzip file of 10, a missing one, an empty one, a damaged gzip file.
constexpr int kEntries = 10000;
constexpr size_t kLongListBlocks = kEntries / 5 * 20 + kEntries / 5 * 2;
void write_long_list() {
  write_file("p.dat", event_data(1000, 7));
  write_file("g.gz", gzip(event_data(1000, 8)));
  write_file("e.dat", "");
  write_file("bad.gz", gzip(event_data(1000, 9)).substr(0, 300));  // 2 blocks, then damage
  std::string list = std::to_string(kEntries) + "\n";
  const char* names[] = {"p.dat", "g.gz", "missing.dat", "e.dat", "bad.gz"};
  for (int i = 0; i < kEntries; ++i) list += std::string(names[i % 5]) + " 100\n";
  write_file("disc.info", list);
}

int open_descriptors() {
  int n = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (readdir(fds)) ++n;
  closedir(fds);
  return n;
}

// A long list of small entries of every kind: nothing is left open but the
// list, and the heap in use does not grow with the entries read.
TEST_F(ReliabilityTest, LongListKeepsNoResources) {
  write_long_list();

  // Messages go to /dev/null, not to a growing capture, so that the heap
  // shows the module's own use.
  std::FILE* out = std::fopen("/dev/null", "w");
  const int before = open_descriptors();
  int word = 0;
  int* word_pointer = &word;
  size_t blocks = 0, heap_early = 0;
  {
    disc::BlockSource source("disc.info", out, out, &word_pointer);
    int new_file = 0;
    while (source.get_block(&new_file)) {
      if (++blocks == 2000) heap_early = mallinfo2().uordblks;
    }
    EXPECT_EQ(open_descriptors(), before + 1);  // the list
    EXPECT_LE(mallinfo2().uordblks, heap_early + 4096);
  }
  EXPECT_EQ(open_descriptors(), before);
  std::fclose(out);
  EXPECT_EQ(blocks, kLongListBlocks);
}

TEST_F(ReliabilityTest, NoInvalidAccessOrLeakUnderMemcheck) {
  if (std::string(DISC_VALGRIND).empty()) GTEST_SKIP() << "valgrind not found";
  write_long_list();
  const ProcessRun run = run_process({DISC_VALGRIND, "--quiet", "--error-exitcode=99", "--leak-check=full",
                                      "--suppressions=" DISC_VALGRIND_SUPPRESSIONS,
                                      "--errors-for-leak-kinds=definite,indirect,possible", DISC_C_HOST_PATH,
                                      DISC_MODULE_PATH, "0x80", "100", "/dev/null", "/dev/null"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace disc_test
