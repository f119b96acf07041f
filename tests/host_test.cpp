// The host program, on the example list and on its own errors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace disc_test {
namespace {

const std::string kHost = DISC_HOST_PATH;
const std::string kExample = DISC_EXAMPLE_DIR;

std::string gunzip_file(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  std::string data;
  char buffer[4096];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  gzclose(file);
  return data;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);  // the whole text when it has one line
}

class HostTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  const std::string stream = whole_blocks(read_file(kExample + "/run1.dat"), 512) +
                             gunzip_file(kExample + "/run2.dat.gz") +
                             whole_blocks(read_file(kExample + "/run5.dat"), 512);
};

TEST_F(HostTest, ReadsTheExampleToItsEnd) {
  const ProcessRun run = run_process({kHost, "--directory", kExample, "--output", dir.path() + "/stream"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, msg::opened("run1.dat") + msg::opened("run2.dat.gz") + msg::missing() +
                         msg::empty("empty.dat") + msg::opened("run5.dat"));
  EXPECT_EQ(stream.size(), 122u * 512);
  EXPECT_EQ(read_file("stream"), stream);
  EXPECT_EQ(last_line(run.err).rfind("disc-host: 3 entries started (new-file signals), 122 blocks, 62464 bytes, ", 0),
            0u)
      << run.err;
}

TEST_F(HostTest, TraceAndStopAfterSomeBlocks) {
  const ProcessRun traced = run_process({kHost, "-C", kExample, "--trace"});
  EXPECT_EQ(traced.status, 0);
  EXPECT_EQ(count(traced.out, "get_block : In get_block\n"), 123u);  // 122 blocks, then null
  const ProcessRun word = run_process({kHost, "-C", kExample, "--debug", "0x7f"});
  EXPECT_EQ(count(word.out, "get_block : In get_block\n"), 0u);

  const ProcessRun stopped = run_process({kHost, "-C", kExample, "-n", "5", "-o", dir.path() + "/five"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(read_file("five"), stream.substr(0, 5 * 512));
  EXPECT_NE(last_line(stopped.err).find(", 5 blocks, 2560 bytes, "), std::string::npos) << stopped.err;
  EXPECT_NE(last_line(stopped.err).find("(stopped at --max-blocks)"), std::string::npos);
}

TEST_F(HostTest, BlockSizeComesFromTheUserOrAUniformList) {
  dir.write("a.dat", event_data(1000, 1));
  dir.write("disc.info", "2 a.dat 100 a.dat 0x64");
  EXPECT_NE(run_process({kHost}).err.find(", 20 blocks, 2000 bytes, "), std::string::npos);
  // Entries that the module skips do not count, nor end the list.
  dir.write("disc.info", "4 a.dat 100 a.dat 0 " + std::string(300, 'n') + " 7 a.dat 0x64");
  EXPECT_NE(run_process({kHost}).err.find(", 20 blocks, 2000 bytes, "), std::string::npos);
  dir.write("disc.info", "3 a.dat 100 a.dat 0 a.dat 200");
  EXPECT_NE(run_process({kHost}).err.find(", 15 blocks, bytes unknown, "), std::string::npos);

  dir.write("disc.info", "2 a.dat 100 a.dat 200");
  const ProcessRun differing = run_process({kHost});
  EXPECT_EQ(differing.status, 0);
  EXPECT_NE(differing.err.find("differ in block size"), std::string::npos);
  EXPECT_NE(last_line(differing.err).find(", 15 blocks, bytes unknown, "), std::string::npos) << differing.err;
  const ProcessRun output = run_process({kHost, "-o", "out"});
  EXPECT_EQ(output.status, 2);
  EXPECT_NE(output.err.find("--output needs the block size"), std::string::npos);
  EXPECT_NE(run_process({kHost, "-b", "100"}).err.find(", 15 blocks, 1500 bytes, "), std::string::npos);
}

TEST_F(HostTest, OwnErrorsAreClear) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"--module", "/nonexistent/libdisc.so"}, 2, "disc-host: cannot load the module: "},
      {{"--module", "libz.so.1"}, 2, "has no get_block or isgzip: not the block-source module"},
      {{"-C", kExample, "--output", "/nonexistent/stream"}, 2, "disc-host: cannot write /nonexistent/stream: "},
      {{"--directory", "/nonexistent"}, 2, "disc-host: cannot enter /nonexistent: "},
      {{"--frobnicate"}, 2, "disc-host: unknown option --frobnicate (see --help)"},
      {{"--block-size", "65537"}, 2, "disc-host: bad block size (1 to 65536): 65537"},
      {{"--max-blocks", "many"}, 2, "disc-host: bad block count: many"},
      {{"--output"}, 2, "disc-host: option --output needs a value"},
      {{"stray"}, 2, "disc-host: unexpected argument stray"},
      {{}, 1, ""},  // no disc.info here: the module ends the process
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {kHost};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.size() > 1 ? args[1] : "no arguments");
    const ProcessRun run = run_process(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(HostTest, HelpAndManPageNameEveryOptionAndIsGzipAnswers) {
  const ProcessRun help = run_process({kHost, "--help"});
  EXPECT_EQ(help.status, 0);
  const std::string man = read_file(DISC_MAN_PAGE);
  for (const std::string option : {"module", "directory", "trace", "debug", "block-size", "output", "max-blocks",
                                   "isgzip", "kind", "formats", "entries", "split", "version", "help"}) {
    EXPECT_NE(help.out.find("--" + option), std::string::npos) << option;
    std::string in_roff;  // as the man page writes it: \-\-block\-size
    for (const char c : "--" + option) in_roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find(in_roff), std::string::npos) << option;
  }
  for (const char* option : {"-m,", "-C,", "-t,", "-d,", "-b,", "-o,", "-n,", "-z,", "-k,", "-F,", "-e,", "-s,", "-V,", "-h,"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  const ProcessRun version = run_process({kHost, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "disc-host " DISC_VERSION "\n");
  const ProcessRun names = run_process({kHost, "-z", "run7.gz", "--isgzip", "run7.Gz"});
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.err, "isgzip run7.gz: 1\nisgzip run7.Gz: 0\n");
}

}  // namespace
}  // namespace disc_test
