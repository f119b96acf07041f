// The built module, loaded with dlopen by the C test host in a fresh
// process per case, as a sort host loads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace disc_test {
namespace {

// The four lines expected from one isgzip call; ext includes its dot, as in ".dat". Output is
// compared whole, so spelling and spacing here must match the module's exactly, "subrutine"
// included.
std::string isgzip_trace(const std::string& ext, int result) {
  return "get_block : Entered subrutine \"isgzip\"\n"
         "get_block : ext malloced ok\n"
         "get_block : ext is : " + ext + "\n"
         "get_block : returning : " + std::to_string(result) + "\n";
}

// A list of every kind of entry, read in blocks of 512 bytes, with what
// each call writes with the trace on and with it off.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1034 bytes: two full blocks and a tail of 10. The third call meets the short read and goes
    // on to b.dat.gz within the same call.
    a = event_data(2 * 512 + 10, 1);
    // Exactly two blocks, so the end of this file shows only as a read of 0 bytes, in the fifth
    // call.
    b = event_data(2 * 512, 2);
    dir.write("a.dat", a);
    dir.write("b.dat.gz", gzip(b));
    dir.write("empty.dat", "");
    // The first line is the number of files, then come a name and a block size per line. none.dat
    // is listed but never written, which gives the missing-file case beside the empty one.
    dir.write("disc.info", "4\na.dat 512\nb.dat.gz 512\nnone.dat 512\nempty.dat 512\n");

    const std::string in = "get_block : In get_block\n";
    // One entry per get_block call, six in all. Calls 3 and 5 are long because a call that finds
    // no full block moves on through the list until it has one or the list ends: call 5 passes the
    // end of b.dat.gz, none.dat and empty.dat, then returns NULL.
    traced = {
        in +
            "get_block : About to open \"disc.info\" ...\n"
            "get_block : \"disc.info\" opened ok\n"
            "get_block : \"disc.info\" Files to read = 4\n"
            "get_block : file 0/4\n"
            "get_block : Current input filename -> a.dat\n"
            "          : Expected blocksize     -> 512\n" +
            isgzip_trace(".dat", 0) + "get_block : a.dat is_compressed ? -> 0\n" + attribute_report("a.dat", 0) +
            "\nGet_Block: Opened file -> a.dat for read\n"
            "get_block : Read a block with size 512 bytes\n",
        in + "get_block : file 0/4\nget_block : Read a block with size 512 bytes\n",
        in +
            "get_block : file 0/4\n"
            "get_block : Read a block with size 10 bytes\n"
            "get_block : Current input filename -> b.dat.gz\n"
            "          : Expected blocksize     -> 512\n" +
            isgzip_trace(".gz", 1) + "get_block : b.dat.gz is_compressed ? -> 1\n" +
            attribute_report("b.dat.gz", 1) +
            "\nGet_Block: Opened file -> b.dat.gz for read\n"
            "get_block : Read a compressed block with size 512 bytes\n",
        in + "get_block : file 1/4\nget_block : Read a compressed block with size 512 bytes\n",
        in +
            "get_block : file 1/4\n"
            "get_block : Read a compressed block with size 0 bytes\n"
            "get_block : Current input filename -> none.dat\n"
            "          : Expected blocksize     -> 512\n" +
            isgzip_trace(".dat", 0) +
            "get_block : none.dat is_compressed ? -> 0\n"
            "get_block : Disc read error, file is not present\a\n"
            "            Trying for the next file in the list\n"
            "get_block : Current input filename -> empty.dat\n"
            "          : Expected blocksize     -> 512\n" +
            isgzip_trace(".dat", 0) + "get_block : empty.dat is_compressed ? -> 0\n" +
            attribute_report("empty.dat", 0) +
            "\nGet_Block: File empty.dat is empty (size=0 bytes)\n"
            "get_block : Closing empty.datget_block : ret  = -1\n"
            "get_block : fctr = 4\n"
            "get_block : About to return NULL\n",
        in + "get_block : file 4/4\nget_block : About to return NULL\n",
    };
    // Parallel to traced, entry for entry. Opened, missing and empty files are reported even with
    // the trace off; calls 2, 4 and 6 then write nothing.
    quiet = {msg::opened("a.dat"), "", msg::opened("b.dat.gz"), "", msg::missing() + msg::empty("empty.dat"), ""};
  }

  // The expected output when call i runs with the trace as `on[i]`.
  std::string expected(const std::vector<bool>& on) const {
    std::string out;
    // on needs an entry for each of the six calls, as its length is not checked.
    for (size_t i = 0; i < traced.size(); ++i) out += on[i] ? traced[i] : quiet[i];
    return out;
  }

  // What must hold whatever the trace setting. Four "block" lines stand for two full blocks of
  // a.dat and two of b.dat.gz; the 10-byte tail of a.dat gets none. The number is 1 for calls that
  // moved to another file and 0 for those that did not.
  void expect_whole_run(const HostRun& run) const {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.log, "block 1\nblock 0\nblock 1\nblock 0\nnull 1\nnull 0\n");
    EXPECT_EQ(run.data, whole_blocks(a, 512) + b);
  }

  // GoogleTest builds a new fixture for each test, so a test may remove or change files here
  // without affecting the others.
  ScratchDir dir;
  std::string a, b;
  std::vector<std::string> traced;  // per call, trace on
  std::vector<std::string> quiet;   // per call, trace off
};

// Only bit 7 counts, not the size of the word: 0x100 is greater than 0x80 but has bit 7 clear, so
// the trace stays off, while -1 has every bit set and turns it on.
TEST_F(ModuleTest, TraceFollowsBit7OfTheDebugWord) {
  const struct {
    const char* word;
    bool on;
  } cases[] = {{"0x80", true}, {"0xFF", true}, {"-1", true}, {"0x7F", false}, {"0x100", false}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const HostRun run = run_host(c.word, 512);
    expect_whole_run(run);
    EXPECT_EQ(run.out, expected(std::vector<bool>(traced.size(), c.on)));
  }
}

TEST_F(ModuleTest, TraceChangesTakeEffectAtTheNextCall) {
  // One word per call, the last one holding for any calls left: five words serve six calls here,
  // so call 6 also runs with 0. The trace comes on at call 3, in the middle of a.dat.
  const HostRun on_later = run_host("0,0,128,128,0", 512);
  expect_whole_run(on_later);
  EXPECT_EQ(on_later.out, expected({false, false, true, true, false, false}));
  const HostRun off_later = run_host("128,0,0,0,0,128", 512);
  expect_whole_run(off_later);
  EXPECT_EQ(off_later.out, expected({true, false, false, false, false, true}));
}

TEST_F(ModuleTest, MissingListEndsTheProcessWithStatus1) {
  // SetUp has already written the list, so it is taken away again. The bare name relies on the
  // scratch directory being the current one.
  std::remove("disc.info");
  const HostRun run = run_host("0x80", 512);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "get_block : In get_block\n"
            "get_block : About to open \"disc.info\" ...\n"
            "get_block : Failed to open \"disc.info\"\a\a\a\n"
            "          : EXIT PROGRAM\a\n");
  // The process ends inside the first get_block call, so the host logs no result. A missing data
  // file, by contrast, is only skipped.
  EXPECT_EQ(run.log, "");
  EXPECT_EQ(run.err, "");
}

TEST_F(ModuleTest, HostCanAskIsGzip) {
  const HostRun run = run_host("0", 512, {"run7.gz", "run7.Gz", "a.gz/run7"});
  EXPECT_EQ(run.status, 0);
  // The isgzip lines come before the first "block" line, so the log is cut there. The match is
  // case-sensitive and not limited to the end of the path: "a.gz/run7" gives 1.
  EXPECT_EQ(run.log.substr(0, run.log.find("block")), "isgzip run7.gz 1\nisgzip run7.Gz 0\nisgzip a.gz/run7 1\n");
}

// Runs a command; its standard output.
std::string command_output(const std::string& command) {
  // Empty if the command cannot be started. The exit status is not passed on, so a failing nm
  // shows up as missing symbols in the comparisons.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

TEST(ModuleSymbols, ExportsExactlyTheInterface) {
  // name -> size in bytes; functions are listed without a size check.
  const std::map<std::string, unsigned long> objects = {
      {"Myhist", 196608}, {"exptdir", 4}, {"shmid1", 4}, {"nwrds", 4}, {"guserui", 4},
      {"gdata", 4},       {"myshare", 4}, {"guserf", 4}, {"guseri", 4}, {"gusers", 4},
      {"gid", 4},         {"ssinfo", 77824}, {"ui", 4},  {"gdblk_pos", 4}, {"mult", 4},
  };
  std::istringstream listing(command_output(std::string("nm -D --defined-only -S ") + DISC_MODULE_PATH));
  std::map<std::string, unsigned long> found_objects;
  std::vector<std::string> found_functions, others;
  std::string line;
  while (std::getline(listing, line)) {
    std::istringstream fields(line);
    std::string address, size, type, name;
    fields >> address >> size >> type >> name;
    // With three fields, the type letter has landed in size and the name in type. name must be set
    // first, before type is overwritten.
    if (name.empty()) {  // no size column
      name = type;
      type = size;
    }
    // B is zeroed data, D initialised data and T code. nm prints sizes in hexadecimal: 30000 is
    // the 196608 of Myhist.
    if (type == "B" || type == "D")
      found_objects[name] = std::stoul(size, nullptr, 16);
    else if (type == "T")
      found_functions.push_back(name);
    else
      others.push_back(line);
  }
  EXPECT_EQ(found_objects, objects);
  std::sort(found_functions.begin(), found_functions.end());
  EXPECT_EQ(found_functions, (std::vector<std::string>{"get_block", "isgzip"}));
  // Any other kind of exported symbol, such as a weak one, lands here and fails the test.
  EXPECT_EQ(others, std::vector<std::string>{});
  // debug_level must stay undefined in the module, to be supplied by the process that loads it.
  // The space and newline around the name keep longer names from matching.
  EXPECT_NE(command_output(std::string("nm -D --undefined-only ") + DISC_MODULE_PATH).find(" debug_level\n"),
            std::string::npos);
  // dlclose must not unmap the code the reading thread runs.
  EXPECT_NE(command_output(std::string("readelf -d ") + DISC_MODULE_PATH).find("NODELETE"), std::string::npos);
}

}  // namespace
}  // namespace disc_test
