// What the tests of the formats decoded on the unit pool (zstd, bzip2,
// lz4) share: the entry read then a plain one, on so many threads, with
// the threads taking each file from its start; and damage read on the
// threads against the same file read in order.
#ifndef DISC_TEST_UNIT_THREADS_FIXTURE_H
#define DISC_TEST_UNIT_THREADS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "format_fixtures.h"
#include "formats/unit_reader.h"
#include "test_support.h"

namespace disc_test {

class UnitThreadsTest : public ::testing::Test {
 protected:
  // Files of `format` (as DISC_FORMATS names it), read as the entry `name`.
  UnitThreadsTest(const char* format, const char* name) : formats_("DISC_FORMATS", format), name_(name) {}

  // A plain entry after the one tested.
  static const std::string& after() {
    static const std::string data = event_data(64, 99);
    return data;
  }
  // The output of the shell command `command`, run in the scratch
  // directory; it must succeed.
  static std::string shell(const std::string& command) {
    EXPECT_EQ(std::system((command + " > shell.out").c_str()), 0) << command << " (make test-deps)";
    return read_file("shell.out");
  }
  // The module's reading of `bytes` as the entry, in blocks of
  // `blocksize`, then the plain entry, at DISC_THREADS `threads`;
  // *threaded: whether any unit was given out from the threads.
  ModuleRun read(const std::string& bytes, int blocksize, const char* threads, bool* threaded = nullptr) const {
    write_file(name_, bytes);
    write_file("after.dat", after());
    write_file("disc.info", "2 " + name_ + " " + std::to_string(blocksize) + " after.dat 64");
    ThreadsSetting setting(threads);
    const uint64_t before = disc::units_from_threads();
    ModuleRun run = run_in_process(0);
    if (threaded) *threaded = disc::units_from_threads() > before;
    return run;
  }
  // The messages of the two entries read whole.
  std::string read_whole() const { return msg::opened(name_) + msg::opened("after.dat"); }

  struct Damage {
    const char* what;
    std::string bytes;
  };
  // Each damaged file read on 4 and 8 threads gives, in blocks of 1000
  // and of 65536 bytes, the blocks and the messages of reading it in
  // order, the threads having given out units before the damage.
  void expect_damage_as_in_order(const std::vector<Damage>& cases) const {
    for (const Damage& c : cases) {
      for (const int blocksize : {1000, 65536}) {
        SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(blocksize));
        const ModuleRun in_order = read(c.bytes, blocksize, "0");
        ASSERT_NE(in_order.out, read_whole()) << "the damage is not found";
        for (const char* threads : {"4", "8"}) {
          SCOPED_TRACE(std::string("DISC_THREADS=") + threads);
          bool threaded = false;
          const ModuleRun run = read(c.bytes, blocksize, threads, &threaded);
          EXPECT_TRUE(run.data() == in_order.data()) << run.data().size() << " bytes, in order " << in_order.data().size();
          EXPECT_EQ(run.out, in_order.out);
          EXPECT_TRUE(threaded);
        }
      }
    }
  }

  ScratchDir dir;

 private:
  EnvSetting formats_;
  UnitThreadsAlways always_;
  std::string name_;
};

}  // namespace disc_test

#endif
