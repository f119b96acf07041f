// What became of each entry: the module logic's per-entry reports, and
// disc-host --entries, which prints them as a table.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "module/block_source.h"
#include "test_support.h"

namespace disc_test {
namespace {

const std::string kHost = DISC_HOST_PATH;
const std::string kSample = DISC_SAMPLE_DIR;

// A report, kept beyond the observer's call.
struct Report {
  int number;
  std::string name;
  // 1 for a gzip entry and 0 for a plain one, even if it is missing or empty; the rows expected
  // below have -1 where the entry was skipped.
  int is_compressed;
  disc::EntryReport::Outcome outcome;
  std::string reason;
  // Only whole blocks count in blocks and bytes; dropped is the tail too short to fill one. The
  // 1636 bytes of a.dat in blocks of 512 give 3 blocks, 1536 bytes and 100 dropped.
  long long blocks, bytes, dropped;
  bool operator==(const Report& o) const {
    return number == o.number && name == o.name && is_compressed == o.is_compressed && outcome == o.outcome &&
           reason == o.reason && blocks == o.blocks && bytes == o.bytes && dropped == o.dropped;
  }
};

// GoogleTest prints a failed comparison through this. The name is cut to 20 characters because one
// entry's name has 255.
std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{" << r.number << " " << r.name.substr(0, 20) << " gz=" << r.is_compressed << " outcome=" << r.outcome
             << " '" << r.reason << "' " << r.blocks << " " << r.bytes << " " << r.dropped << "}";
}

struct Recorder : disc::EntryObserver {
  std::vector<Report> reports;
  void entry_finished(const disc::EntryReport& r) override {
    // The values follow the order of Report's fields. The last three share a type, so two of them
    // swapped would still compile.
    reports.push_back({r.number, r.name, r.is_compressed, r.outcome, r.reason, r.blocks, r.bytes, r.dropped});
  }
};

class EntriesTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(EntriesTest, ObserverIsToldWhatBecameOfEachEntryAndChangesNothing) {
  const std::string data = event_data(400000, 21);
  const std::string packed = gzip(data);
  dir.write("a.dat", data.substr(0, 3 * 512 + 100));
  dir.write("b.dat.gz", gzip(data.substr(0, 4 * 512)));
  dir.write("empty.dat", "");
  dir.write("c.dat", data.substr(0, 512));
  dir.write("cut.gz", packed.substr(0, packed.size() / 2));
  const std::string too_long(300, 'n');
  // The count says 8 but only seven entries follow, so reading the eighth fails and gives the last
  // row expected.
  dir.write("disc.info", "8\na.dat 512\nb.dat.gz 512\nmissing.dat 512\nempty.dat 512\n" + too_long +
                             " 512\nc.dat 0\ncut.gz 16384\n");
  // The block size must be the one the list gives cut.gz, or the block count and the dropped tail
  // would not match its report.
  const ZlibRead cut = zlib_reference("cut.gz", 16384);
  ASSERT_EQ(cut.error, "unexpected end of file");
  ASSERT_GT(cut.final_read, 0);  // what it decoded of the last block, dropped
  const long long cut_blocks = static_cast<long long>(cut.blocks.size() / 16384);

  // zlib's reader, whose blocks before the damage zlib_reference tells.
  Session session(0, "disc.info", disc::GzipReader::kZlib);
  Recorder recorder;
  // Set before the first get_block, so that the report on the first entry is not missed.
  session.source().set_entry_observer(&recorder);
  std::string delivered;
  int new_file = 0;
  // The block size is asked for again at each block, because the list mixes entries of 512 and
  // 16384.
  while (const char* block = session.source().get_block(&new_file))
    delivered.append(block, static_cast<size_t>(session.source().blocksize()));

  using R = disc::EntryReport;
  const std::vector<Report> expected = {
      {1, "a.dat", 0, R::kRead, "", 3, 3 * 512, 100},
      {2, "b.dat.gz", 1, R::kRead, "", 4, 4 * 512, 0},
      {3, "missing.dat", 0, R::kNotPresent, "", 0, 0, 0},
      {4, "empty.dat", 0, R::kEmpty, "", 0, 0, 0},
      {5, std::string(255, 'n'), -1, R::kSkipped, "name over 255 characters", 0, 0, 0},
      {6, "c.dat", -1, R::kSkipped, "block size 0, not 1 to 65536", 0, 0, 0},
      {7, "cut.gz", 1, R::kReadError, "unexpected end of file", cut_blocks, cut_blocks * 16384, cut.final_read},
      {8, "", -1, R::kSkipped, "cannot read it from the list; no more entries are read", 0, 0, 0},
  };
  EXPECT_EQ(recorder.reports, expected);
  // The same messages and blocks as without an observer.
  const ModuleRun plain = run_in_process(0, "disc.info", disc::GzipReader::kZlib);
  EXPECT_EQ(session.out(), plain.out);
  EXPECT_EQ(delivered, plain.data());
}

// disc-host runs the module's logic built in: its standard output is the
// loaded module's, byte for byte; --entries adds the table.
TEST_F(EntriesTest, HostPrintsTheTableAfterTheModulesOwnRun) {
  const ProcessRun loaded = run_process({kHost, "-C", kSample, "--module", DISC_MODULE_PATH});
  const ProcessRun run = run_process({kHost, "-C", kSample, "--entries"});
  // An entry that is not present makes the status 3. The runs below give 0 when stopped before
  // that entry, 1 without a list and 2 for options refused.
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, loaded.out);
  // Cuts the table off where the first message about a failed entry starts. Without that message
  // find gives npos, the whole of the error output is kept, and the comparison fails and shows it.
  const std::string table = run.err.substr(0, run.err.find("disc-host: entry 3 (not-there.dat): not present\n"));
  EXPECT_EQ(table,
            "entry  name           kind   outcome      blocks  bytes  dropped\n"
            "    1  run1.dat       plain  read             64  32768        0\n"
            "    2  run2.dat.gz    gzip   read             48  24576        0\n"
            "    3  not-there.dat  plain  not present       0      0        0\n"
            "    4  empty.dat      plain  empty             0      0        0\n"
            "    5  run5.dat       plain  read             10   5120      100\n")
      << run.err;

  // 70 blocks are the 64 of run1.dat and 6 of run2.dat.gz, so only entry 1 is finished. The name
  // and outcome columns are narrower than above, being as wide as the rows shown need.
  const ProcessRun stopped = run_process({kHost, "-C", kSample, "--entries", "--max-blocks", "70"});
  EXPECT_EQ(stopped.status, 0);  // no entry finished has failed
  EXPECT_NE(stopped.err.find("    1  run1.dat  plain  read         64  32768        0\n"
                             "entries from 2 on: not finished (stopped at --max-blocks)\n"),
            std::string::npos)
      << stopped.err;

  // No list: the module's messages and exit status, and no table.
  const ProcessRun missing = run_process({kHost, "--entries"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, run_process({kHost, "--module", DISC_MODULE_PATH}).out);
  EXPECT_EQ(missing.err.find("entry  name"), std::string::npos) << missing.err;

  // The table comes from the logic built into the host, so asking for it together with a loaded
  // module is refused.
  const ProcessRun with_module = run_process({kHost, "--entries", "--module", "libdisc.so"});
  EXPECT_EQ(with_module.status, 2);
  EXPECT_NE(with_module.err.find("cannot go with --module"), std::string::npos) << with_module.err;
}

}  // namespace
}  // namespace disc_test
