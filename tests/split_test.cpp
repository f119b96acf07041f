// disc-host --split: a list in parts for a batch farm.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace disc_test {
namespace {

const std::string kHost = DISC_HOST_PATH;

struct Entry {
  std::string name;
  int blocksize;
  bool operator==(const Entry& o) const { return name == o.name && blocksize == o.blocksize; }
};

// The entries of a part's list; its count must match them.
std::vector<Entry> read_part(const std::string& path) {
  std::istringstream in(read_file(path));
  size_t count = 0;
  in >> count;
  std::vector<Entry> entries;
  Entry entry;
  while (in >> entry.name >> entry.blocksize) entries.push_back(entry);
  EXPECT_EQ(entries.size(), count) << path;
  return entries;
}

std::vector<std::vector<Entry>> read_parts(const std::string& dir, int parts) {
  std::vector<std::vector<Entry>> all;
  for (int k = 1; k <= parts; ++k) all.push_back(read_part(dir + "/" + std::to_string(k) + "/disc.info"));
  return all;
}

// The smallest largest part of any split of `bytes` into `parts` runs.
long long best_largest_part(const std::vector<long long>& bytes, int parts) {
  const size_t n = bytes.size();
  std::vector<long long> before(n + 1, 0);
  std::partial_sum(bytes.begin(), bytes.end(), before.begin() + 1);
  // best[i]: the smallest largest part of entries 0 .. i-1 in k parts
  std::vector<long long> best(n + 1, LLONG_MAX);
  best[0] = 0;
  for (int k = 1; k <= parts; ++k) {
    std::vector<long long> next(n + 1, LLONG_MAX);
    for (size_t i = 0; i <= n; ++i)
      for (size_t j = 0; j <= i; ++j)
        if (best[j] != LLONG_MAX) next[i] = std::min(next[i], std::max(best[j], before[i] - before[j]));
    best = next;
  }
  return best[n];
}

// A part's run's failed entries, "disc-host: entry n, N of the whole list
// (NAME): what", as the whole list's run gives them without the name:
// "disc-host: entry N: what"; n must be N's place in the part, which
// begins at entry `first` of the whole list.
std::string whole_list_failures(const std::string& err, size_t first) {
  std::string failures;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("disc-host: entry ", 0) != 0) continue;
    size_t own = 0, whole = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "disc-host: entry %zu, %zu of the whole list (%n", &own, &whole, &used) != 2 ||
        used == 0) {
      ADD_FAILURE() << "not named by both numbers: " << line;
      continue;
    }
    EXPECT_EQ(whole, first + own - 1) << line;
    failures += "disc-host: entry " + std::to_string(whole) + line.substr(line.find("): ") + 1) + "\n";
  }
  return failures;
}

class SplitTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(SplitTest, PartsTogetherGiveTheWholeListsBlocksAndMessagesInOrder) {
  const std::string data = event_data(20000, 31);
  // First, so that it is entry 1 of part 1 as of the whole list, and its
  // message (which names the entry's number) reads the same.
  const std::string too_long(300, 'n');
  std::string list = "11\n" + too_long + " 100\n";
  for (int i = 0; i < 6; ++i) {
    const std::string name = "run" + std::to_string(i) + (i % 2 ? ".dat.gz" : ".dat");
    const std::string bytes = data.substr(0, 1000 + 1500 * static_cast<size_t>(i) + 37);
    dir.write(name, i % 2 ? gzip(bytes) : bytes);
    list += name + " 100\n";
  }
  dir.write("empty.dat", "");
  list += "missing.dat 100\nempty.dat 100\n./run0.dat 0\n" + dir.path() + "/run2.dat 0x64\n";
  dir.write("disc.info", list + "after-the-count.dat 100\n");

  const ProcessRun whole = run_process({kHost, "-b", "100", "-o", "whole.bin"});
  ASSERT_EQ(whole.status, 3) << whole.err;  // it has entries that fail
  const ProcessRun split = run_process({kHost, "--split", "3", "parts"});
  ASSERT_EQ(split.status, 0) << split.err;

  std::vector<Entry> expected;  // the announced entries, names made absolute
  {
    std::istringstream in(list);
    int count = 0;
    in >> count;
    Entry entry;
    while (in >> entry.name) {
      in >> std::setbase(0) >> entry.blocksize;
      if (entry.name[0] != '/') entry.name = dir.path() + "/" + entry.name;
      expected.push_back(entry);
    }
  }
  std::vector<Entry> joined;
  std::string blocks, messages, failures;
  const auto parts = read_parts("parts", 3);
  for (size_t k = 0; k < parts.size(); ++k) {
    EXPECT_FALSE(parts[k].empty()) << "part " << k + 1;
    const size_t first = joined.size() + 1;  // in the whole list
    joined.insert(joined.end(), parts[k].begin(), parts[k].end());
    // Each job in a directory of its own, where part.tsv says which
    // entries of the whole list it holds.
    const std::string part_dir = dir.path() + "/parts/" + std::to_string(k + 1);
    EXPECT_EQ(read_file(part_dir + "/part.tsv"), "part\tparts\tfirst\tentries\tlist\n" + std::to_string(k + 1) +
                                                     "\t3\t" + std::to_string(first) + "\t" +
                                                     std::to_string(parts[k].size()) + "\t" + dir.path() + "/disc.info\n");
    const ProcessRun job = run_process({kHost, "-C", part_dir, "-b", "100", "-o", part_dir + "/blocks.bin"});
    // Its failed entries named by both numbers, and its count by the
    // entries of the whole list it holds.
    failures += whole_list_failures(job.err, first);
    const std::string held = parts[k].size() == 1 ? "1 entry (entry " + std::to_string(first)
                                                  : std::to_string(parts[k].size()) + " entries (entries " +
                                                        std::to_string(first) + " to " + std::to_string(joined.size());
    EXPECT_NE(job.err.find(part_dir + "/disc.info: " + held + " of " + dir.path() + "/disc.info, part " +
                           std::to_string(k + 1) + " of 3): "),
              std::string::npos)
        << job.err;
    // A job fails where its part holds an entry that fails.
    const bool fails = std::any_of(parts[k].begin(), parts[k].end(), [](const Entry& e) {
      return e.blocksize == 0 || e.name.size() > 255 || e.name.find("/missing.dat") != std::string::npos;
    });
    EXPECT_EQ(job.status, fails ? 3 : 0) << job.err;
    blocks += read_file(part_dir + "/blocks.bin");
    messages += job.out;
  }
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(blocks, read_file("whole.bin"));
  // The messages of the parts are the whole list's, in the same order,
  // but for the names now absolute.
  std::string relative = messages;
  for (size_t at; (at = relative.find(dir.path() + "/")) != std::string::npos;)
    relative.erase(at, dir.path().size() + 1);
  std::string whole_relative = whole.out;
  for (size_t at; (at = whole_relative.find(dir.path() + "/")) != std::string::npos;)
    whole_relative.erase(at, dir.path().size() + 1);
  EXPECT_EQ(relative, whole_relative);
  EXPECT_NE(whole.out.find("File name too long"), std::string::npos);
  // The parts' failed entries are the whole list's, by the same numbers.
  std::string whole_failures;
  std::istringstream lines(whole.err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("disc-host: entry ", 0) == 0) whole_failures += line.substr(0, line.find(" (")) + line.substr(line.find("): ") + 1) + "\n";
  EXPECT_EQ(failures, whole_failures);
  EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 3);  // too long, missing, block size 0

  // --entries in a part: each entry's number in the whole list beside its own.
  const ProcessRun table = run_process({kHost, "-C", "parts/2", "--entries"});
  EXPECT_EQ(table.err.rfind("entry  of list  name", 0), 0u) << table.err;
  char row[32];
  std::snprintf(row, sizeof row, "\n    1  %7zu  ", parts[0].size() + 1);
  EXPECT_NE(table.err.find(row), std::string::npos) << table.err;

  // A part.tsv that does not match its list is said so, and not used.
  dir.write("parts/1/disc.info", "1 " + dir.path() + "/run1.dat.gz 100");
  const ProcessRun edited = run_process({kHost, "-C", "parts/1"});
  EXPECT_NE(edited.err.find("/parts/1/part.tsv does not match disc.info ("), std::string::npos) << edited.err;
  EXPECT_EQ(edited.err.find(" of the whole list"), std::string::npos) << edited.err;
}

TEST_F(SplitTest, PartsAreBalancedByBytesOnASkewedList) {
  struct Case {
    const char* what;
    std::vector<long long> bytes;
    int parts;
  };
  std::vector<long long> big_first(41, 2500), big_last(41, 2500), growing;
  big_first.front() = big_last.back() = 100000;
  for (long long i = 1; i <= 20; ++i) growing.push_back(i * i * 100);
  std::vector<long long> with_missing = growing;
  with_missing.insert(with_missing.begin() + 5, 3, -1);  // -1: no file
  const Case cases[] = {
      {"one big file first", big_first, 4},
      {"one big file last", big_last, 4},
      {"growing files", growing, 5},
      {"missing files among them", with_missing, 3},
      {"more parts than entries", {500, 300}, 4},
      {"more parts than entries, of growing sizes", {1000, 2000, 3000, 4000, 5000}, 8},
      {"as many parts as entries, the first ones tiny", {1, 1, 1, 1, 10000, 10000}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string list = std::to_string(c.bytes.size()) + "\n";
    std::vector<long long> on_disc;
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      const std::string name = "f" + std::to_string(i);
      if (c.bytes[i] >= 0)
        dir.write(name, std::string(static_cast<size_t>(c.bytes[i]), 'x'));
      else
        unlink(name.c_str());  // an earlier case's
      on_disc.push_back(std::max(c.bytes[i], 0LL));
      list += name + " 100\n";
    }
    dir.write("disc.info", list);
    // In a directory whose parents are made too.
    const std::string out = "new/case-" + std::to_string(&c - cases) + "/parts";
    ASSERT_EQ(run_process({kHost, "--split", std::to_string(c.parts), out}).status, 0);

    std::vector<long long> part_bytes;
    std::string table = "part\tfirst\tlast\tentries\tbytes\n";  // what parts.tsv must say of them
    size_t next = 0;
    for (const std::vector<Entry>& part : read_parts(out, c.parts)) {
      const size_t first = next;
      long long sum = 0;
      for (const Entry& entry : part) {
        ASSERT_LT(next, on_disc.size());
        EXPECT_EQ(entry.name, dir.path() + "/f" + std::to_string(next));
        sum += on_disc[next++];
      }
      // Parts without entries come last, and only once the entries ran out.
      EXPECT_EQ(!part.empty(), part_bytes.size() < on_disc.size()) << "part " << part_bytes.size() + 1;
      part_bytes.push_back(sum);
      table += std::to_string(part_bytes.size()) + "\t" +
               (part.empty() ? "-\t-" : std::to_string(first + 1) + "\t" + std::to_string(next)) + "\t" +
               std::to_string(part.size()) + "\t" + std::to_string(sum) + "\n";
    }
    EXPECT_EQ(next, on_disc.size());
    EXPECT_EQ(*std::max_element(part_bytes.begin(), part_bytes.end()), best_largest_part(on_disc, c.parts));
    EXPECT_EQ(read_file(out + "/parts.tsv"), table);
  }
  // With the big file alone in its part, the rest is shared out evenly:
  // each other part within one small file of a third of it.
  const auto parts = read_parts("new/case-0/parts", 4);
  ASSERT_EQ(parts[0].size(), 1u);
  for (size_t k = 1; k < 4; ++k) {
    const long long bytes = 2500 * static_cast<long long>(parts[k].size());
    EXPECT_LE(std::abs(bytes - 100000 / 3), 2500) << "part " << k + 1;
  }
}

TEST_F(SplitTest, BadInputIsRefusedAndNothingIsWritten) {
  const std::string too_long_once_absolute(250, 'n');
  dir.write("a.dat", "data");
  dir.write("afile", "");
  ASSERT_EQ(mkdir("full", 0755), 0);
  dir.write("full/other", "");
  ASSERT_EQ(mkdir("with space", 0755), 0);
  dir.write("with space/disc.info", "1 a.dat 100");
  const struct {
    std::vector<std::string> args;
    std::string list;  // disc.info; empty: none
    const char* message;
  } cases[] = {
      {{"--split", "0", "parts"}, "1 a.dat 100", "bad number of parts (1 or more): 0"},
      {{"--split", "-2", "parts"}, "1 a.dat 100", "bad number of parts (1 or more): -2"},
      {{"--split", "two", "parts"}, "1 a.dat 100", "bad number of parts (1 or more): two"},
      {{"--split", "2"}, "1 a.dat 100", "--split needs the directory for the parts"},
      {{"--split", "2", "parts", "--output", "x"}, "1 a.dat 100", "cannot go with --output"},
      {{"--split", "2", "full"}, "1 a.dat 100", "full is not empty"},
      {{"--split", "2", "afile"}, "1 a.dat 100", "afile is not a directory"},
      {{"--split", "2", "afile/parts"}, "1 a.dat 100", "/afile/parts: Not a directory"},
      {{"--split", "2", "parts"}, "", "/disc.info: No such file or directory"},
      {{"--split", "2", "parts"}, "two a.dat 100", "/disc.info: the number of entries cannot be read (line 1: \"two\")"},
      {{"--split", "2", "parts"}, "3 a.dat 100 a.dat",
       "/disc.info: entry 2 of 3 cannot be read (line 1: \"a.dat\", then the list ends; the module stops there)"},
      {{"--split", "2", "parts"}, "1 " + too_long_once_absolute + " 100", "its absolute name has over 255 characters"},
      {{"-C", "with space", "--split", "2", "parts"}, "", "holds white space"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {kHost};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    if (c.list.empty())
      unlink("disc.info");
    else
      dir.write("disc.info", c.list);
    const ProcessRun run = run_process(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    const std::string written = (c.args.size() > 2 ? c.args.back() : std::string("parts")) + "/1";
    EXPECT_NE(access(written.c_str(), F_OK), 0) << written;
  }
}

TEST_F(SplitTest, UnwritableDirectoryIsRefused) {
  dir.write("disc.info", "1 a.dat 100");
  ASSERT_EQ(chmod(".", 0755), 0);  // open to the unprivileged run
  ASSERT_EQ(mkdir("locked", 0555), 0);
  const ProcessRun run = run_process({kHost, "--split", "2", "locked"}, true);
  if (run.status == 127) GTEST_SKIP() << "the host program cannot be run unprivileged from its build tree";
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("disc-host: cannot write /"), std::string::npos) << run.err;  // resolved
  EXPECT_NE(run.err.find("/locked/1: Permission denied"), std::string::npos) << run.err;
  const ProcessRun below = run_process({kHost, "--split", "2", "locked/new/parts"}, true);
  EXPECT_EQ(below.status, 2);
  EXPECT_NE(below.err.find("/locked/new: Permission denied"), std::string::npos) << below.err;
}

}  // namespace
}  // namespace disc_test
