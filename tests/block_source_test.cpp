// The module's logic, a fresh instance per case, in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "module/block_source.h"
#include "test_support.h"

namespace disc_test {
namespace {

// With the trace off, the output still holds the opened, missing and error messages, which the
// tests compare exactly; the trace adds its step lines between them.
constexpr int kTraceOff = 0;
constexpr int kTraceOn = 0x80;

// One flag per delivered block, in order: 1 on the first block of an entry, 0 on those that follow
// it.
std::vector<int> flags(const ModuleRun& run) {
  std::vector<int> result;
  for (const Block& block : run.blocks) result.push_back(block.new_file);
  return result;
}

// GoogleTest builds a new fixture for each test, so each one has a ScratchDir of its own and
// writes the files it needs.
class BlockSourceTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(BlockSourceTest, DeliversWholeBlocksOfEveryReadableEntry) {
  // 1636 bytes in blocks of 512: three blocks, with 100 bytes left over.
  const std::string a = event_data(3 * 512 + 100, 1);  // remainder dropped
  const std::string b = event_data(4 * 1024, 2);       // exact multiple
  // 1507 bytes in blocks of 300: five blocks, with 7 bytes left over.
  const std::string c = event_data(5 * 300 + 7, 3);
  dir.write("a.dat", a);
  dir.write("b.dat.gz", gzip(b));
  dir.write("empty.dat", "");
  dir.write("c.dat", c);
  // The sizes mix decimal and hex (0x400 is 1024), and the missing and empty entries sit in the
  // middle, so that reading has to go on past both.
  dir.write("disc.info", "5\na.dat 512\nb.dat.gz 0x400\nmissing.dat 512\nempty.dat 512\nc.dat 300\n");

  const ModuleRun run = run_in_process(kTraceOff);

  EXPECT_EQ(run.out, msg::opened("a.dat") + msg::opened("b.dat.gz") + msg::missing() + msg::empty("empty.dat") +
                         msg::opened("c.dat"));
  EXPECT_EQ(run.err, "");
  // The data of b.dat.gz arrives decompressed, and whole, as 4096 is four times 1024.
  EXPECT_EQ(run.data(), whole_blocks(a, 512) + b + whole_blocks(c, 300));
  // Three blocks of a.dat, four of b.dat.gz and five of c.dat. The two entries skipped in between
  // leave no mark in the flags.
  EXPECT_EQ(flags(run), (std::vector<int>{1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(run.final_new_file, 0);  // the last entry was started earlier
  EXPECT_FALSE(run.list_missing);
}

TEST_F(BlockSourceTest, SkipsToTheNextEntryInTheSameCall) {
  const std::string data = event_data(2 * 64, 4);
  dir.write("only.dat", data);
  dir.write("empty.dat", "");
  // The whole list is on one line: any white space separates its fields. Three of the four entries
  // give no data, and two of those come before the first block.
  dir.write("disc.info", "4 gone1 64 empty.dat 64 gone2 64 only.dat 64");
  const ModuleRun run = run_in_process(kTraceOff);
  EXPECT_EQ(run.out, msg::missing() + msg::empty("empty.dat") + msg::missing() + msg::opened("only.dat"));
  ASSERT_EQ(run.blocks.size(), 2u);
  // The first block carries a single 1, however many entries were passed over to reach it.
  EXPECT_EQ(flags(run), (std::vector<int>{1, 0}));
  EXPECT_EQ(run.data(), data);
}

TEST_F(BlockSourceTest, EntriesAfterAMissingOrEmptyLastEntryEndWithNullAndTheFlagSet) {
  dir.write("a.dat", event_data(100, 5));
  dir.write("disc.info", "2\na.dat 100\nnot-there 100\n");
  const ModuleRun run = run_in_process(kTraceOff);
  EXPECT_EQ(flags(run), (std::vector<int>{1}));
  // The call that returns null had moved on to not-there, so it leaves the flag set. Had a.dat
  // been the last entry, the flag would be 0, as in the first test.
  EXPECT_EQ(run.final_new_file, 1);
  EXPECT_EQ(run.out, msg::opened("a.dat") + msg::missing());
}

// The name alone selects the gzip reader; data without a gzip header must come through it
// unchanged, here as ten blocks of 100 bytes.
TEST_F(BlockSourceTest, GzipNamedFileWithoutGzipDataIsPassedThrough) {
  const std::string data = event_data(1000, 6);
  dir.write("plain.gz", data);
  dir.write("disc.info", "1 plain.gz 100");
  EXPECT_EQ(run_in_process(kTraceOff).data(), data);
}

TEST_F(BlockSourceTest, NameWithANulByteNamesNoFile) {
  const std::string data = event_data(200, 16);
  dir.write("a.dat", data);
  // The length, 25, is given because a string built from the bare literal would end at the NUL.
  // Cut there, the first name would read as "a.dat", a file that exists, and the data would arrive
  // twice.
  dir.write("disc.info", std::string("2\na.dat\0.x 100\na.dat 100\n", 25));
  const ModuleRun run = run_in_process(kTraceOff);
  EXPECT_EQ(run.out, msg::missing() + msg::opened("a.dat"));
  EXPECT_EQ(run.data(), data);  // once: the cut name did not open a.dat
}

TEST_F(BlockSourceTest, ListFormat) {
  struct Case {
    const char* list;
    std::vector<int> sizes;  // block sizes of the entries read, over a.dat
  };
  // The count follows C's integer prefixes: "010" is octal, so eight entries are read and the
  // ninth, of size 9, is not. Line breaks may fall between a name and its size, carriage returns
  // and vertical tabs are white space, and text after the counted entries is ignored. A count of
  // zero or less gives no blocks and no message.
  const Case cases[] = {
      {"2\na.dat 512\na.dat 0x100\n", {512, 256}},
      {"010 a.dat 1 a.dat 2 a.dat 3 a.dat 4 a.dat 5 a.dat 6 a.dat 7 a.dat 8 a.dat 9", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"2\na.dat\n512 a.dat\n\n\t128\n", {512, 128}},
      {"1\r\na.dat\r\n+512\r\n\va.dat 7 trailing words are ignored", {512}},
      {"0\na.dat 512\n", {}},
      {"-3\na.dat 512\n", {}},
  };
  const std::string data = event_data(2048, 7);
  dir.write("a.dat", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    dir.write("disc.info", c.list);
    std::string expected;
    // Each entry reads a.dat from its start again, and drops its own remainder: size 3 gives 682
    // blocks, 2046 of the 2048 bytes.
    for (int size : c.sizes) expected += whole_blocks(data, static_cast<size_t>(size));
    const ModuleRun run = run_in_process(kTraceOff);
    EXPECT_EQ(run.data(), expected);
    std::string opened;
    // One opened message per entry read also shows that the entries beyond the count were not even
    // tried.
    for (size_t i = 0; i < c.sizes.size(); ++i) opened += msg::opened("a.dat");
    EXPECT_EQ(run.out, opened);
  }
}

TEST_F(BlockSourceTest, UnreadableCountIsReportedAndGivesNoBlocks) {
  // The file is there, so a count guessed from the start of a bad token, such as 5 from "5x12",
  // would show up as blocks.
  dir.write("a.dat", event_data(512, 8));
  // Nothing at all, only white space, a word, trailing characters, a digit that octal lacks, a hex
  // prefix without digits, and one more than the largest 32-bit int.
  for (const char* list : {"", " \n\t", "two a.dat 512", "5x12 a.dat 512", "08 a.dat 512", "0x a.dat 512",
                           "2147483648 a.dat 512"}) {
    SCOPED_TRACE(list);
    dir.write("disc.info", list);
    // The trace is on so that the comparison fixes the whole sequence: after the complaint the
    // count is taken as 0, and the call goes on to its normal end.
    const ModuleRun run = run_in_process(kTraceOn);
    EXPECT_TRUE(run.blocks.empty());
    EXPECT_EQ(run.out,
              "get_block : In get_block\n"
              "get_block : About to open \"disc.info\" ...\n"
              "get_block : \"disc.info\" opened ok\n"
              "get_block : Cannot read the number of files from \"disc.info\"\a\n"
              "get_block : \"disc.info\" Files to read = 0\n"
              "get_block : file 0/0\n"
              "get_block : About to return NULL\n");
  }
}

// No disc.info is written here. An absent list sets list_missing, unlike an entry's missing file,
// which is only reported and skipped.
TEST_F(BlockSourceTest, MissingListIsReported) {
  const ModuleRun run = run_in_process(kTraceOff);
  EXPECT_TRUE(run.list_missing);
  EXPECT_EQ(run.out, "get_block : Failed to open \"disc.info\"\a\a\a\n          : EXIT PROGRAM\a\n");
}

// What one block-size token does to the middle entry of three.
TEST_F(BlockSourceTest, BlockSizeTokens) {
  struct Case {
    const char* token;
    bool readable;  // wholly an integer that fits an int
    int size;       // what it reads as
  };
  // Only the form of the token and the range of int decide `readable`; the limits on a block size
  // come later. So 65537 and -1 are readable but refused, while "0xFFFFFFFF" is unreadable and
  // must not wrap round to -1.
  const Case cases[] = {
      {"512", true, 512},          {"0x200", true, 512},        {"0X200", true, 512},
      {"+512", true, 512},         {"010", true, 8},            {"65536", true, 65536},
      {"1", true, 1},              {"0", true, 0},              {"-1", true, -1},
      {"65537", true, 65537},      {"0x10001", true, 65537},    {"-2147483648", true, INT_MIN},
      {"5x12", false, 0},          {"08", false, 0},            {"0x", false, 0},
      {"1e3", false, 0},           {"2147483648", false, 0},    {"0xFFFFFFFF", false, 0},
      {"-2147483649", false, 0},   {"two", false, 0},           {"-", false, 0},
      {"+-1", false, 0},           {"512.", false, 0},
  };
  // Two of the largest blocks and 3 bytes over, so that even size 65536 has a remainder to drop.
  const std::string data = event_data(65536 * 2 + 3, 9);
  dir.write("a.dat", data);
  dir.write("b.dat", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // The entry under test stands between two good ones: the first shows that reading had begun,
    // and the last whether the list went on.
    dir.write("disc.info", std::string("3\nb.dat 4096\na.dat ") + c.token + "\nb.dat 65536\n");
    const ModuleRun run = run_in_process(kTraceOff);
    const std::string first = msg::opened("b.dat");
    const std::string last = msg::opened("b.dat");
    // A size that cannot be read leaves the position in the list in doubt, so the last entry is
    // not tried. The final null comes with the flag set.
    if (!c.readable) {
      EXPECT_EQ(run.out, first +
                             "get_block : Cannot read entry 2 of 3 from \"disc.info\"\a\n"
                             "          : No more files will be read\n");
      EXPECT_EQ(run.data(), whole_blocks(data, 4096));
      // A size that reads as an int but is out of range costs only its own entry: a.dat is not
      // reported as opened, and the last entry is still read.
      EXPECT_EQ(run.final_new_file, 1);
    } else if (c.size < 1 || c.size > 65536) {
      EXPECT_EQ(run.out, first + "get_block : Invalid blocksize " + std::to_string(c.size) +
                             " for a.dat, must be 1 to 65536\a\n" + msg::kTryNext + last);
      EXPECT_EQ(run.data(), whole_blocks(data, 4096) + whole_blocks(data, 65536));
    } else {
      EXPECT_EQ(run.out, first + msg::opened("a.dat") + last);
      EXPECT_EQ(run.data(), whole_blocks(data, 4096) + whole_blocks(data, static_cast<size_t>(c.size)) +
                                whole_blocks(data, 65536));
    }
  }
}

TEST_F(BlockSourceTest, ListEndingBeforeItsCountStopsTheList) {
  const std::string data = event_data(1000, 10);
  dir.write("a.dat", data);
  // The list ends once before the second name and once between that name and its size. The message
  // is the same, and the size 500 of the first entry must not be used for the second.
  for (const char* list : {"3\na.dat 500\n", "3\na.dat 500\na.dat\n"}) {
    SCOPED_TRACE(list);
    dir.write("disc.info", list);
    const ModuleRun run = run_in_process(kTraceOff);
    EXPECT_EQ(run.out, msg::opened("a.dat") +
                           "get_block : Cannot read entry 2 of 3 from \"disc.info\"\a\n"
                           "          : No more files will be read\n");
    EXPECT_EQ(run.data(), data);  // a.dat once, not again
    EXPECT_EQ(run.final_new_file, 1);
  }
}

TEST_F(BlockSourceTest, OverlongNameIsSkippedAndTheListStaysInStep) {
  const std::string data = event_data(600, 11);
  // The longest name accepted and one character more, to test both sides of the limit.
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  dir.write(longest, data);
  dir.write("b.dat", data);
  // Entries 1 and 3 are too long; their sizes must still be consumed, or "100" would be taken as
  // the next name. Entry 3 also has the invalid size 0, and the message about its name is still
  // expected.
  dir.write("disc.info", "4\n" + too_long + " 100\n" + longest + " 200\n" + too_long + "/x 0\nb.dat 300\n");
  const ModuleRun run = run_in_process(kTraceOn);
  const std::string message = "(over 255 characters) in entry ";
  EXPECT_NE(run.out.find("get_block : File name too long " + message + "1 of \"disc.info\"\a\n" + msg::kTryNext),
            std::string::npos);
  EXPECT_NE(run.out.find("get_block : File name too long " + message + "3 of \"disc.info\"\a\n" + msg::kTryNext),
            std::string::npos);
  // The accepted name, which the trace does show, is one character shorter and so cannot match
  // here.
  EXPECT_EQ(run.out.find(too_long), std::string::npos);  // no trace of the name
  EXPECT_NE(run.out.find(msg::opened(longest)), std::string::npos);
  // Of 600 bytes, three blocks of 200 and then two of 300.
  EXPECT_EQ(run.data(), whole_blocks(data, 200) + whole_blocks(data, 300));
}

TEST_F(BlockSourceTest, OverlongNameWithUnreadableSizeStopsTheList) {
  // The size is read even for a name that is too long, and failing to read it takes precedence:
  // the output holds no message about the name. Nor does b.dat, which does not exist, get reported
  // as missing, so the list did stop.
  dir.write("disc.info", "2\n" + std::string(300, 'n') + " 5x12\nb.dat 300\n");
  EXPECT_EQ(run_in_process(kTraceOff).out,
            "get_block : Cannot read entry 1 of 2 from \"disc.info\"\a\n"
            "          : No more files will be read\n");
}

TEST_F(BlockSourceTest, IsGzipLooksAtTheLastDotOfTheWholeName) {
  struct Case {
    const char* name;
    int result;
  };
  // Anything may follow ".gz" or ".GZ", but the two letters must agree in case. In "a.gz/run7" the
  // last dot is in the directory part and still decides, and in "run7.gz.old" only ".old" is
  // looked at.
  const Case cases[] = {
      {"run7.gz", 1},  {"run7.GZ", 1},      {"run7.tar.gz", 1}, {"run7.gzip", 1}, {".gz", 1},
      {"a.gz/run7", 1}, {"run7.GZ2", 1},    {"run7.Gz", 0},     {"run7.gZ", 0},   {"run7.gz.old", 0},
      {"run7.dat", 0}, {"run7", 0},         {"run7.", 0},       {".", 0},         {"old.d/run7", 0},
      {"run7.g", 0},   {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(kTraceOn);
    EXPECT_EQ(session.source().isgzip(c.name), c.result);
    const std::string trace = session.out();
    // The trace has two forms: with a dot it shows the extension and then the result; without one
    // it ends at once with a differently worded line.
    const char* dot = std::strrchr(c.name, '.');
    std::string expected = "get_block : Entered subrutine \"isgzip\"\nget_block : ext malloced ok\n";
    if (dot)
      expected += std::string("get_block : ext is : ") + dot + "\nget_block : returning : " + std::to_string(c.result) + "\n";
    else
      expected += "get_block : returning 0\n";
    EXPECT_EQ(trace, expected);
  }
}

TEST_F(BlockSourceTest, DirectoryEntryIsAReadError) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(mkdir("sub.gz", 0755), 0);
  const std::string data = event_data(100, 12);
  dir.write("after.dat", data);
  // A directory can be opened for reading and fails only at the first read, so each gives an
  // opened message and then the error. The ".gz" name takes the same case through the gzip reader,
  // which must report the same text.
  dir.write("disc.info", "3 sub 10 sub.gz 10 after.dat 10");
  struct stat st;
  ASSERT_EQ(stat("sub", &st), 0);
  // The size decides whether an entry counts as empty; where directories have size 0, no read
  // would be tried and there would be no error to check.
  if (st.st_size == 0) GTEST_SKIP() << "directories read as empty on this file system";
  const ModuleRun run = run_in_process(kTraceOff);
  EXPECT_EQ(run.out, msg::opened("sub") + msg::read_error("sub", "Is a directory") + msg::opened("sub.gz") +
                         msg::read_error("sub.gz", "Is a directory") + msg::opened("after.dat"));
  EXPECT_EQ(run.data(), data);
}

TEST_F(BlockSourceTest, ErrorMessagesFollowTheirTraceLines) {
  ASSERT_EQ(mkdir("sub", 0755), 0);
  struct stat st;
  ASSERT_EQ(stat("sub", &st), 0);
  if (st.st_size == 0) GTEST_SKIP() << "directories read as empty on this file system";
  // a.dat is not created here: the complaint about size 0 is followed directly by the next entry,
  // with no message about a missing file.
  dir.write("disc.info", "2 a.dat 0 sub 10");
  const std::string out = run_in_process(kTraceOn).out;
  // Searching for one joined string checks the order as well: nothing may come between the trace
  // lines, the message and the start of the next entry.
  EXPECT_NE(out.find("get_block : Current input filename -> a.dat\n"
                     "          : Expected blocksize     -> 0\n"
                     "get_block : Invalid blocksize 0 for a.dat, must be 1 to 65536\a\n" +
                     std::string(msg::kTryNext) + "get_block : Current input filename -> sub\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nGet_Block: Opened file -> sub for read\n"
                     "get_block : Read a block with size 0 bytes\n"
                     "get_block : Read error on sub: Is a directory\a\n" +
                     std::string(msg::kTryNext) + "get_block : About to return NULL\n"),
            std::string::npos)
      << out;
}

TEST_F(BlockSourceTest, SizesBeyond32BitsAreReportedTruly) {
  // Sparse files: a size that reads as 0, and one that reads as negative,
  // when cut to 32 bits.
  for (const long long size : {4294967296LL, 2147483648LL + 512}) {
    SCOPED_TRACE(size);
    {
      FILE* file = std::fopen("big.dat", "wb");
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(ftruncate(fileno(file), size), 0);
      std::fclose(file);
    }
    dir.write("disc.info", "1 big.dat 512");
    Session session(kTraceOn);
    int new_file = 0;
    // One block is enough, and a Session allows stopping there instead of reading gigabytes. The
    // holes of a sparse file read as zeros.
    const char* block = session.source().get_block(&new_file);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, 512), std::string(512, '\0'));
    const std::string trace = session.out();
    EXPECT_NE(trace.find(attribute_report("big.dat", 0)), std::string::npos) << trace;
    EXPECT_NE(trace.find(msg::opened("big.dat")), std::string::npos);
    unlink("big.dat");
  }
}

// A gzip entry holds one descriptor, as a plain one does: under a limit
// that leaves just the descriptors of the entry before free, it reads.
// (A gzip and a plain entry are read before the limit: the sanitizers
// check a type's first virtual call through a pipe.)
TEST_F(BlockSourceTest, GzipEntryNeedsNoMoreDescriptorsThanAPlainOne) {
  // The first 100 bytes make one block in a.gz and one in first.dat; all 200 make two each in b.gz
  // and c.dat.
  const std::string data = event_data(200, 14);
  dir.write("a.gz", gzip(data.substr(0, 100)));
  dir.write("first.dat", data.substr(0, 100));
  dir.write("b.gz", gzip(data));
  dir.write("c.dat", data);
  dir.write("disc.info", "4 a.gz 100 first.dat 100 b.gz 100 c.dat 100");
  Session session(kTraceOff);
  int new_file = 0;
  // These two calls take the only blocks of a.gz and first.dat, so the next call has to finish
  // first.dat and open b.gz under the limit.
  ASSERT_NE(session.source().get_block(&new_file), nullptr);
  ASSERT_NE(session.source().get_block(&new_file), nullptr);  // the list and first.dat are open
  // Leave no descriptor free but the one first.dat gives back.  Read
  // ahead, first.dat holds a second descriptor, the worker's: the two come
  // back together.
  DescriptorLimit limit(session.source().reads_ahead() ? 1 : 0);
  // Holds only what arrives under the limit: two blocks of b.gz and two of c.dat.
  std::string delivered;
  while (const char* block = session.source().get_block(&new_file)) delivered.append(block, 100);
  limit.restore();
  // A gzip entry that needed a second descriptor would fail to open, and its opened message would
  // be missing here.
  EXPECT_EQ(session.out(),
            msg::opened("a.gz") + msg::opened("first.dat") + msg::opened("b.gz") + msg::opened("c.dat"));
  EXPECT_EQ(delivered, data + data);
}

}  // namespace
}  // namespace disc_test
