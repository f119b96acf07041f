// disc-host's progress line: sizes in decimal units, and on a terminal
// the line within its row, the entry's name cut in its middle, never the
// rate or the time left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "list_parts.h"
#include "progress.h"
#include "test_support.h"

namespace disc_test {
namespace {

TEST(ProgressTest, SizesInDecimalUnitsToThreeFigures) {
  const struct {
    long long bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {999, "999 B"},         {1000, "1.00 kB"},       {32768, "32.8 kB"},
      {512000, "512 kB"},   {1210400000, "1.21 GB"}, {45600000, "45.6 MB"}, {3LL << 40, "3.30 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(disc_host::size_text(c.bytes), c.text) << c.bytes;
}

TEST(ProgressTest, NameCutInItsMiddleToFitTheRow) {
  ScratchDir dir;
  const std::string name = "/data/run42/" + std::string(60, 'x') + "/run17.dat";
  const std::string data(2000000, 'd');
  // The entry's file, at its name's place under the scratch directory.
  const std::string path = dir.path() + name;
  for (size_t slash = path.find('/', dir.path().size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  dir.write(path, data);
  disc_host::ListedEntry entry;
  entry.name = path;
  entry.blocksize = 512;
  disc_host::Progress progress({entry, entry});
  // Half of entry 1 in 2 seconds: 25% of 4.00 MB, 1.00 MB delivered.
  const std::string rest = "1.00 MB delivered, 0.5 MB/s, 0:06 left";
  const std::string whole = progress.line(0, 1000000, 1000000, 2.0);
  EXPECT_EQ(whole, "disc-host: 25.0% of 4.00 MB on disc, entry 1 of 2: " + path + ", " + rest);
  const struct {
    unsigned columns;
    std::string line;  // "" : within the row, the name cut, the rest whole
  } cases[] = {
      {0, whole},                                           // not a terminal
      {static_cast<unsigned>(whole.size() + 1), whole},     // it just fits, with the cursor's column
      {static_cast<unsigned>(whole.size()), ""},            // one column short
      {100, ""},
      {80, ""},                                             // the shorter words
      {66, "25.0% of 4.00 MB, 1/2 ..., " + rest},           // room for "..." alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string line = progress.line(0, 1000000, 1000000, 2.0, c.columns);
    if (!c.line.empty()) {
      EXPECT_EQ(line, c.line);
      continue;
    }
    EXPECT_LT(line.size(), c.columns) << line;
    EXPECT_GE(line.size() + 3, c.columns) << line;  // no room wasted
    EXPECT_NE(line.find("..."), std::string::npos) << line;
    EXPECT_NE(line.find("run17.dat, " + rest), std::string::npos) << line;  // the end of the name, and the rest
    const size_t begin = line.find(path.substr(0, 4)), cut = line.find("...");  // and its beginning
    ASSERT_LT(begin, cut) << line;
    EXPECT_EQ(line.substr(begin, cut - begin), path.substr(0, cut - begin));
  }
  // A name of several-byte characters is cut between them.
  EXPECT_EQ(disc_host::cut_middle("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6),
            "\xC3\xA9...\xC3\xA9\xC3\xA9");
  EXPECT_EQ(disc_host::cut_middle("short", 5), "short");
}

// The share done stands for bytes on disc: a plain file by its bytes
// delivered; a file of another format decoded, whose decompressed size
// is not known, only once it is finished (delivered bytes would pass its
// compressed size long before its end); one not asked for, as plain.
TEST(ProgressTest, EntryOfAnotherFormatCountsOnceFinished) {
  ScratchDir dir;
  dir.write("a.dat", std::string(1000000, 'a'));
  dir.write("b.zst", std::string(1000000, 'b'));
  disc_host::ListedEntry plain, packed;
  plain.name = dir.path() + "/a.dat";
  packed.name = dir.path() + "/b.zst";
  plain.blocksize = packed.blocksize = 512;
  const disc::FormatSet zstd = disc::format_bit(disc::Format::kZstd);
  disc_host::Progress decoded({plain, packed}, zstd);
  EXPECT_EQ(decoded.done_on_disc(1, 3000000), 1000000);  // 3 MB out of the zstd file: not done
  EXPECT_EQ(decoded.done_on_disc(2, 0), 2000000);        // both finished
  disc_host::Progress as_plain({plain, packed});
  EXPECT_EQ(as_plain.done_on_disc(1, 400000), 1400000);
}

}  // namespace
}  // namespace disc_test
