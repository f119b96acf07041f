// The host program, on the example list and on its own errors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disc.h"
#include "formats/formats.h"
#include "test_support.h"

namespace disc_test {
namespace {

const std::string kHost = DISC_HOST_PATH;
const std::string kSample = DISC_SAMPLE_DIR;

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

// The C host of the README's "Writing a host", as the README gives it.
std::string readme_host_source() {
  const std::string readme = read_file(DISC_README);
  const size_t section = readme.find("### Writing a host");
  const size_t begin = readme.find("```c\n", section);
  const size_t end = readme.find("```\n", begin + 5);
  if (section == std::string::npos || begin == std::string::npos || end == std::string::npos) return "";
  return readme.substr(begin + 5, end - begin - 5);
}

// Runs `program` in `dir`.
ProcessRun run_in(const std::string& dir, const std::string& program) {
  return run_process({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\"", dir, program});
}

class HostTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  const std::string stream = whole_blocks(read_file(kSample + "/run1.dat"), 512) +
                             gunzip_file(kSample + "/run2.dat.gz") +
                             whole_blocks(read_file(kSample + "/run5.dat"), 512);
};

// The summary without its timing: what it says up to the bytes.
std::string untimed(const std::string& err) {
  const size_t at = err.rfind(" bytes, ");
  return at == std::string::npos ? err : err.substr(0, at + 8);
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

const std::string kModule = DISC_MODULE_PATH;

// By default the module's logic built in, which tells what became of each
// entry; with --module the loaded module, whose messages and blocks are
// the same, and which cannot tell.
TEST_F(HostTest, ReadsTheExampleBuiltInOrLoaded) {
  const std::string messages = msg::opened("run1.dat") + msg::opened("run2.dat.gz") + msg::missing() +
                               msg::empty("empty.dat") + msg::opened("run5.dat");
  const std::string list = real_path(kSample) + "/disc.info";
  const ProcessRun run = run_process({kHost, "--directory", kSample, "--output", dir.path() + "/stream"});
  EXPECT_EQ(run.status, 3);  // not-there.dat
  EXPECT_EQ(run.out, messages);
  EXPECT_EQ(stream.size(), 122u * 512);
  EXPECT_EQ(read_file("stream"), stream);
  EXPECT_EQ(untimed(run.err), "disc-host: entry 3 (not-there.dat): not present\n"
                              "disc-host: " + list + ": 5 entries: 3 read, 1 not present, 1 empty, 0 read errors, 0 skipped\n"
                              "disc-host: 122 blocks, 62464 bytes, ");

  const ProcessRun loaded = run_process({kHost, "-C", kSample, "--module", kModule, "-o", dir.path() + "/loaded"});
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.out, messages);
  EXPECT_EQ(read_file("loaded"), stream);
  EXPECT_EQ(untimed(loaded.err), "disc-host: " + list + ": 5 entries, 3 new-file signals (the module " +
                                     real_path(kModule) + " does not tell what became of each entry)\n"
                                     "disc-host: 122 blocks, 62464 bytes, ");
  // A name without a slash, found on the library path: named where found.
  const std::string module_dir = kModule.substr(0, kModule.rfind('/'));
  const ProcessRun by_name = run_process({"/bin/sh", "-c", "LD_LIBRARY_PATH=\"$0\" exec \"$@\"", module_dir, kHost, "-C",
                                          kSample, "--module", kModule.substr(kModule.rfind('/') + 1)});
  EXPECT_EQ(by_name.status, 0);
  EXPECT_NE(by_name.err.find("3 new-file signals (the module " + real_path(kModule) + " does not tell"), std::string::npos)
      << by_name.err;
}

TEST_F(HostTest, TraceAndStopAfterSomeBlocks) {
  const ProcessRun traced = run_process({kHost, "-C", kSample, "--trace"});
  EXPECT_EQ(traced.status, 3);
  EXPECT_EQ(count(traced.out, "get_block : In get_block\n"), 123u);  // 122 blocks, then null
  const ProcessRun word = run_process({kHost, "-C", kSample, "--debug", "0x7f"});
  EXPECT_EQ(count(word.out, "get_block : In get_block\n"), 0u);

  // Stopped before the entry that fails: no failure.
  const ProcessRun stopped = run_process({kHost, "-C", kSample, "-n", "5", "-o", dir.path() + "/five"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(read_file("five"), stream.substr(0, 5 * 512));
  EXPECT_NE(stopped.err.find(": 5 entries: 0 read, 0 not present, 0 empty, 0 read errors, 0 skipped, 1 cut short, 4 not reached "
                             "(stopped at --max-blocks)\n"),
            std::string::npos)
      << stopped.err;
  EXPECT_NE(last_line(stopped.err).find("disc-host: 5 blocks, 2560 bytes, "), std::string::npos) << stopped.err;
  EXPECT_NE(last_line(stopped.err).find("(stopped at --max-blocks)"), std::string::npos);
  // Stopped after it (in run5.dat): the failure counts.
  EXPECT_EQ(run_process({kHost, "-C", kSample, "-n", "115"}).status, 3);
}

// 0 when every entry was read to its end (an empty one too), 3 when one
// was not present, damaged or skipped, each named on a line of its own;
// 1 when the list's count cannot be read.  The module's messages are
// those of the loaded module, which cannot tell and exits 0.
TEST_F(HostTest, ExitStatusNamesEveryFailedEntry) {
  const std::string data = event_data(300000, 5);
  const std::string packed = gzip(data);
  const std::string bad_crc = with_byte(packed, packed.size() - 8, static_cast<char>(packed[packed.size() - 8] ^ 1));
  const struct {
    const char* what;
    std::string list;
    int status;
    std::string summary;  // the failed entries' lines and the counts, after "disc-host: "
  } cases[] = {
      {"read and empty", "2 a.dat 100 empty.dat 100", 0,
       "LIST: 2 entries: 1 read, 0 not present, 1 empty, 0 read errors, 0 skipped\n"},
      {"not present", "2 a.dat 100 gone.dat 100", 3,
       "entry 2 (gone.dat): not present\n"
       "LIST: 2 entries: 1 read, 1 not present, 0 empty, 0 read errors, 0 skipped\n"},
      {"cut gzip file", "2 cut.gz 512 a.dat 100", 3,
       "entry 1 (cut.gz): read error: unexpected end of file\n"
       "LIST: 2 entries: 1 read, 0 not present, 0 empty, 1 read error, 0 skipped\n"},
      {"gzip file with a bad CRC", "1 crc.gz 512", 3,
       "entry 1 (crc.gz): read error: incorrect data check\n"
       "LIST: 1 entry: 0 read, 0 not present, 0 empty, 1 read error, 0 skipped\n"},
      {"block size out of range", "2 a.dat 0 " + std::string(256, 'n') + " 100", 3,
       "entry 1 (a.dat): skipped: block size 0, not 1 to 65536\n"
       "entry 2 (" + std::string(255, 'n') + "): skipped: name over 255 characters\n"
       "LIST: 2 entries: 0 read, 0 not present, 0 empty, 0 read errors, 2 skipped\n"},
      // An entry that cannot be read is named by the list's line and the
      // text there, or where the list ends.
      {"fewer entries than its count", "3 a.dat 100\n\n", 3,
       "entry 2 (-): skipped: cannot read it from the list (the list ends at line 1); no more entries are read\n"
       "LIST: 3 entries: 1 read, 0 not present, 0 empty, 0 read errors, 1 skipped, 1 not reached\n"},
      {"a block size that is no number", "3\na.dat 100\n\n  a.dat 512x\na.dat 100\n", 3,
       "entry 2 (-): skipped: cannot read it from the list (line 4: \"a.dat 512x\"); no more entries are read\n"
       "LIST: 3 entries: 1 read, 0 not present, 0 empty, 0 read errors, 1 skipped, 1 not reached\n"},
      {"a name and then the end", "2\na.dat 100\nlast.dat\n", 3,
       "entry 2 (-): skipped: cannot read it from the list (line 3: \"last.dat\", then the list ends); no more "
       "entries are read\n"
       "LIST: 2 entries: 1 read, 0 not present, 0 empty, 0 read errors, 1 skipped\n"},
      {"no entries", "0", 0, "LIST: 0 entries: 0 read, 0 not present, 0 empty, 0 read errors, 0 skipped\n"},
      {"count unreadable", "\nmany a.dat 100", 1, "LIST: the number of entries cannot be read (line 2: \"many\")\n"},
      {"empty list", "", 1, "LIST: the number of entries cannot be read (the list is empty)\n"},
  };
  const std::string list = real_path(dir.path()) + "/disc.info";
  dir.write("a.dat", data.substr(0, 1000));
  dir.write("empty.dat", "");
  dir.write("cut.gz", packed.substr(0, packed.size() / 2));
  dir.write("crc.gz", bad_crc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("disc.info", c.list);
    const ProcessRun run = run_process({kHost});
    EXPECT_EQ(run.status, c.status);
    std::string summary = untimed(run.err);
    summary = summary.substr(0, summary.rfind("disc-host: "));  // without the blocks line
    std::string expected;
    for (size_t from = 0, to; from < c.summary.size(); from = to + 1) {
      to = c.summary.find('\n', from);
      expected += "disc-host: " + c.summary.substr(from, to + 1 - from);
    }
    for (size_t at; (at = expected.find("LIST")) != std::string::npos;) expected.replace(at, 4, list);
    EXPECT_EQ(summary, expected);
    const ProcessRun loaded = run_process({kHost, "--module", kModule});
    EXPECT_EQ(run.out, loaded.out);
    EXPECT_EQ(loaded.status, c.status == 1 ? 1 : 0);
  }
}

// -o writes each entry's blocks at its own block size; -b must agree with
// every entry that is read.  A loaded module does not tell which entry a
// block is of, so there the list must have one block size for -o.
TEST_F(HostTest, EachEntryAtItsOwnBlockSize) {
  const std::string data = event_data(5000, 1);
  dir.write("a.dat", data.substr(0, 1000));
  dir.write("b.dat.gz", gzip(data));
  dir.write("c.dat", data.substr(1000, 1000));
  dir.write("disc.info", "4 a.dat 100 b.dat.gz 300 skipped.dat 0 c.dat 7");
  const ProcessRun run = run_process({kHost, "-o", "mixed"});
  EXPECT_EQ(run.status, 3);  // skipped.dat
  const std::string mixed = whole_blocks(data.substr(0, 1000), 100) + whole_blocks(data, 300) +
                            whole_blocks(data.substr(1000, 1000), 7);
  EXPECT_EQ(read_file("mixed"), mixed);
  EXPECT_NE(last_line(run.err).find("disc-host: 168 blocks, " + std::to_string(mixed.size()) + " bytes, "), std::string::npos)
      << run.err;

  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"-b", "100"}, "disc-host: --block-size 100 contradicts disc.info: entry 2 (b.dat.gz) has blocks of 300 bytes\n"},
      {{"-b", "300", "-o", "out"}, "disc-host: --block-size 300 contradicts disc.info: entry 1 (a.dat) has blocks of 100 bytes\n"},
      {{"--module", kModule, "-o", "out"},
       "disc-host: the entries of disc.info differ in block size, which a loaded module does not tell: counting blocks "
       "only (without --module, each entry's bytes are counted)\n"
       "disc-host: --output with --module needs one block size for the whole list (without --module, each entry's "
       "blocks are written at its own size)\n"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> args = {kHost};
    args.insert(args.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    const ProcessRun refusal = run_process(args);
    EXPECT_EQ(refusal.status, 2);
    EXPECT_EQ(refusal.err, r.message);
    EXPECT_EQ(refusal.out, "");  // nothing read
  }
  EXPECT_NE(run_process({kHost, "--module", kModule}).err.find("disc-host: 168 blocks, bytes unknown, "), std::string::npos);

  // One block size (skipped entries aside): -b may say it, and a loaded
  // module's stream can be written.
  dir.write("disc.info", "3 a.dat 100 a.dat 0 c.dat 0x64");
  const ProcessRun agreed = run_process({kHost, "-b", "100", "--module", kModule, "-o", "loaded"});
  EXPECT_EQ(agreed.status, 0);
  EXPECT_EQ(read_file("loaded"), data.substr(0, 2000));
  EXPECT_NE(last_line(agreed.err).find("disc-host: 20 blocks, 2000 bytes, "), std::string::npos) << agreed.err;
}

// No list: one line that names where it was looked for, before the
// module's own message, and no word of block sizes.
TEST_F(HostTest, MissingListNamesTheDirectory) {
  const std::string line = "disc-host: no list to read: cannot open " + real_path(dir.path()) +
                           "/disc.info: No such file or directory\n";
  const std::string module_says = "get_block : Failed to open \"disc.info\"\a\a\a\n          : EXIT PROGRAM\a\n";
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {}, {"-b", "100", "-o", "out"}, {"--module", kModule}, {"--entries"}}) {
    SCOPED_TRACE(options.empty() ? "no options" : options[0]);
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", kHost};
    args.insert(args.end(), options.begin(), options.end());
    const ProcessRun run = run_process(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, line + module_says);
  }
}

// A size as the progress line gives it ("812 B", "32.8 kB", "1.21 GB"),
// in bytes; -1 for another unit.
double size_in_bytes(double value, const std::string& unit) {
  const char* const units[] = {"B", "kB", "MB", "GB", "TB"};
  double scale = 1;
  for (const char* u : units) {
    if (unit == u) return value * scale;
    scale *= 1000;
  }
  return -1;
}

// The fields of a progress line, when it has their shape:
// "disc-host: S% of T on disc, entry E of N: NAME, B delivered, R MB/s, L left",
// T and B sizes with their units, to three figures.
struct ProgressLine {
  double share = 0, total = 0, bytes = 0;  // total and bytes in bytes
  int entry = 0, of = 0;
  std::string name, left;
};
bool parse_progress(const std::string& text, ProgressLine* line) {
  char name[256], left[32], total_unit[4], bytes_unit[4];
  double rate = 0;
  int end = -1;
  const bool matched =
      std::sscanf(text.c_str(),
                  "disc-host: %lf%% of %lf %3s on disc, entry %d of %d: %255[^,], %lf %3s delivered, %lf MB/s, %31s left%n",
                  &line->share, &line->total, total_unit, &line->entry, &line->of, name, &line->bytes, bytes_unit, &rate,
                  left, &end) == 10 &&
      end == static_cast<int>(text.size());
  if (!matched) return false;
  line->total = size_in_bytes(line->total, total_unit);
  line->bytes = size_in_bytes(line->bytes, bytes_unit);
  line->name = name;
  line->left = left;
  return line->total >= 0 && line->bytes >= 0;
}

// --progress SECONDS: a line every SECONDS with the share of the list's
// bytes on disc done, the entry being read, the rate and the time left;
// a gzip entry's share from its trailer's length.  Nothing without it
// (standard error is no terminal here).
TEST_F(HostTest, ProgressLinesForJobLogs) {
  const std::string data = event_data(2 << 20, 9);
  dir.write("p.dat", data);
  dir.write("g.gz", gzip(data));
  dir.write("disc.info", "2 p.dat 512 g.gz 512");
  const double on_disc = static_cast<double>(data.size() + read_file("g.gz").size());

  const ProcessRun run = run_process({kHost, "--progress", "0.000001"});
  EXPECT_EQ(run.status, 0);
  std::istringstream lines(run.err);
  std::string text;
  double share = 0;
  std::set<std::string> entries;
  int shown = 0;
  while (std::getline(lines, text)) {
    if (text.find(" on disc, ") == std::string::npos) continue;  // the summary
    ProgressLine m;
    ASSERT_TRUE(parse_progress(text, &m)) << text;
    ++shown;
    EXPECT_GE(m.share, share) << text;
    share = m.share;
    EXPECT_LE(share, 100.0);
    EXPECT_NEAR(m.total, on_disc, on_disc * 0.005);  // three figures
    EXPECT_EQ(m.of, 2);
    EXPECT_EQ(m.name, m.entry == 1 ? "p.dat" : "g.gz");
    EXPECT_TRUE(m.left == "?" || m.left.find(':') != std::string::npos) << text;
    entries.insert(m.name);
    // The bytes on disc that the bytes delivered stand for: a plain file's
    // own, and of a gzip file the same share of its compressed size (the
    // bytes delivered given to three figures).
    const double plain = static_cast<double>(data.size()), packed = on_disc - plain;
    auto expected = [&](double delivered) {
      return 100.0 * (delivered <= plain ? delivered : plain + packed * (delivered - plain) / plain) / on_disc;
    };
    EXPECT_GE(share, expected(m.bytes * 0.995) - 0.06) << text;
    EXPECT_LE(share, expected(m.bytes * 1.005) + 0.06) << text;
  }
  EXPECT_GT(shown, 10) << run.err;
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_GT(share, 95.0);  // the last line, a few blocks before the end of g.gz

  EXPECT_EQ(run_process({kHost}).err.find(" on disc, "), std::string::npos);
  const ProcessRun loaded = run_process({kHost, "--module", kModule, "--progress", "0.000001"});
  double bytes = 0, rate = 0;
  char unit[4];
  int end = -1;
  EXPECT_EQ(std::sscanf(loaded.err.c_str(), "disc-host: %lf %3s delivered, %lf MB/s\n%n", &bytes, unit, &rate, &end), 3)
      << loaded.err;
  EXPECT_GT(end, 0) << loaded.err;  // its first line
  EXPECT_EQ(loaded.err.find(" on disc, "), std::string::npos);
}

// disc-host with its standard error on a terminal (a pseudo-terminal
// here, `columns` wide, 0: not told): everything it wrote there.
std::string run_on_terminal(const std::vector<std::string>& args, unsigned short columns = 0) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  if (columns && ioctl(master, TIOCSWINSZ, &size) != 0) return "no window size";
  const std::string slave_name = ptsname(master);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);
    const int null = open("/dev/null", O_WRONLY);
    if (slave < 0 || null < 0 || dup2(null, 1) < 0 || dup2(slave, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) seen.append(buffer, static_cast<size_t>(n));
  waitpid(pid, nullptr, 0);
  close(master);
  return seen;
}

// On a terminal, progress is written over itself, and cleared before the
// summary.
TEST_F(HostTest, ProgressOnATerminal) {
  const std::string seen = run_on_terminal({kHost, "-C", kSample});
  // The first line, after the first 64 blocks: all of run1.dat.
  ProgressLine first;
  EXPECT_EQ(seen.rfind("\033[K", 0), 0u) << seen;
  EXPECT_TRUE(parse_progress(seen.substr(3, seen.find('\r') - 3), &first)) << seen;
  EXPECT_EQ(first.entry, 1);
  EXPECT_EQ(first.name, "run1.dat");
  EXPECT_EQ(first.bytes, 32800);  // 32768, to three figures
  EXPECT_NE(seen.find(" left\r\033[Kdisc-host: entry 3 (not-there.dat): not present\r\n"), std::string::npos) << seen;

  // On a terminal 80 columns wide, a long name is cut in its middle so
  // that the line fits in a row, the rate and the time left whole.
  const std::string name = std::string(150, 'd') + "/" + std::string(40, 'n') + ".dat";
  ASSERT_EQ(mkdir(std::string(150, 'd').c_str(), 0755), 0);
  dir.write(name, read_file(kSample + "/run1.dat"));
  dir.write("disc.info", "1 " + name + " 512");
  const std::string narrow = run_on_terminal({kHost}, 80);
  const std::string line = narrow.substr(3, narrow.find('\r') - 3);
  EXPECT_EQ(narrow.rfind("\033[K", 0), 0u) << narrow;
  EXPECT_LT(line.size(), 80u) << line;
  EXPECT_NE(line.find("ddd...nnn"), std::string::npos) << line;
  EXPECT_NE(line.find(".dat, 32.8 kB delivered, "), std::string::npos) << line;
  EXPECT_NE(line.find(" MB/s, 0:00 left"), std::string::npos) << line;
}

// The README's host builds as C and as C++ with every warning an error,
// reads the example as disc-host does, and fails clearly: a module that
// is not there or not the block-source module, and a host linked without
// -rdynamic, whose debug_level the module cannot find.
TEST_F(HostTest, ReadmeHostBuildsRunsAndFailsClearly) {
  const std::string source = readme_host_source();
  ASSERT_NE(source.find("dlopen"), std::string::npos) << "no C host in the README's \"Writing a host\"";
  dir.write("host.c", source);
  const ProcessRun reference = run_process({kHost, "-C", kSample});
  ASSERT_NE(reference.err.find("\ndisc-host: 122 blocks, "), std::string::npos) << reference.err;

  const std::string module = kModule;
  const struct {
    const char* what;
    std::string compiler;
    std::vector<std::string> language;
    std::string module;
    bool rdynamic;
    int status;
    std::string err;  // all of it, or for a failure how it begins and ...
    std::string reason = "";  // ... dlerror()'s text in it
  } builds[] = {
      {"C", DISC_C_COMPILER, {"-std=c11"}, module, true, 0, "122 blocks\n"},
      {"C++", DISC_CXX_COMPILER, {"-x", "c++", "-std=c++17"}, module, true, 0, "122 blocks\n"},
      {"without -rdynamic", DISC_C_COMPILER, {"-std=c11"}, module, false, 1, "cannot load the module: ",
       module + ": undefined symbol: debug_level"},
      {"no module there", DISC_C_COMPILER, {"-std=c11"}, "/nonexistent/libdisc.so", true, 1,
       "cannot load the module: ", "/nonexistent/libdisc.so: cannot open shared object file"},
      {"not the module", DISC_C_COMPILER, {"-std=c11"}, "libz.so.1", true, 1, "not the block-source module: ",
       "libz.so.1: undefined symbol: get_block"},
  };
  for (const auto& b : builds) {
    SCOPED_TRACE(b.what);
    std::vector<std::string> args = {b.compiler};
    args.insert(args.end(), b.language.begin(), b.language.end());
    for (const std::string flag : {"-Wall", "-Wextra", "-Werror", "-pedantic", "-I" DISC_INCLUDE_DIR})
      args.push_back(flag);
    if (*DISC_README_HOST_FLAGS) args.push_back(DISC_README_HOST_FLAGS);
    args.push_back("-DDISC_MODULE=\"" + b.module + "\"");
    if (b.rdynamic) args.push_back("-rdynamic");
    for (const std::string arg : {"-o", "host", "host.c", "-ldl"}) args.push_back(arg);
    const ProcessRun built = run_process(args);
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_EQ(built.err, "");  // not even a warning

    const ProcessRun run = run_in(kSample, dir.path() + "/host");
    EXPECT_EQ(run.status, b.status);
    if (b.status == 0) {
      EXPECT_EQ(run.out, reference.out);
      EXPECT_EQ(run.err, b.err);
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.rfind(b.err, 0), 0u) << run.err;
      EXPECT_NE(run.err.find(b.reason), std::string::npos) << run.err;
    }
  }
}

TEST_F(HostTest, OwnErrorsAreClear) {
  const std::string here = real_path(dir.path()), sample = real_path(kSample);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--module", "/nonexistent/libdisc.so"}, 1, "disc-host: cannot load the module: "},
      {{"--module", "libz.so.1"}, 1, "has no get_block or isgzip: not the block-source module"},
      {{"-C", kSample, "--output", "/nonexistent/stream"}, 1, "disc-host: cannot write /nonexistent/stream.partial: "},
      {{"--directory", "/nonexistent"}, 1, "disc-host: cannot enter /nonexistent: "},
      // Paths as resolved: a relative one is taken in the -C directory.
      {{"--module", "build/libdisc.so", "-C", kSample}, 1,
       "disc-host: cannot load the module: " + sample + "/build/libdisc.so: cannot open shared object file: No such "
       "file or directory (a relative path is taken in the -C directory)\n"},
      {{"--directory", "nonexistent"}, 1, "disc-host: cannot enter " + here + "/nonexistent: "},
      {{"-C", kSample, "-o", "."}, 1, "disc-host: cannot write " + sample + ": Is a directory"},
      // An empty path or name (a command substitution that found nothing)
      // never means "none".
      {{"--module", "", "-C", kSample}, 2, "disc-host: --module was given an empty path\n"},
      {{"-C", kSample, "-o", ""}, 2, "disc-host: --output was given an empty path\n"},
      {{"-C", ""}, 2, "disc-host: --directory was given an empty path\n"},
      {{"--split", "2", ""}, 2, "disc-host: --split was given an empty path for the parts\n"},
      {{"-z", ""}, 2, "disc-host: --isgzip was given an empty name\n"},
      {{"--kind", ""}, 2, "disc-host: --kind was given an empty name\n"},
      {{"-C", kSample, "--index", ""}, 2, "disc-host: --index was given an empty path\n"},
      // A format that is none, before anything is read.
      {{"-C", kSample, "-F", "all,brotli"}, 2, "disc-host: --formats all,brotli: no such format: brotli (it decodes "},
      {{"-C", kSample, "-F", "xz,,lz4"}, 2, "disc-host: --formats xz,,lz4: no such format: \"\" (an empty item)"},
      {{"--frobnicate"}, 2, "disc-host: unknown option --frobnicate (see --help)"},
      {{"--block-size", "65537"}, 2, "disc-host: bad block size (1 to 65536): 65537"},
      {{"--max-blocks", "many"}, 2, "disc-host: bad block count: many"},
      {{"--progress", "0"}, 2, "disc-host: bad number of seconds for --progress (above 0): 0"},
      {{"--progress", "1s"}, 2, "disc-host: bad number of seconds for --progress (above 0): 1s"},
      {{"--output"}, 2, "disc-host: option --output needs a value"},
      {{"stray"}, 2, "disc-host: unexpected argument stray"},
      {{"--entries", "--module", kModule}, 2, "cannot go with --module"},
      {{"--check", "-o", "out"}, 2, "disc-host: --check reads no blocks: it cannot go with --output"},
      {{"-z", "a.gz", "-o", "out"}, 2, "disc-host: --isgzip reads no list: it cannot go with --output"},
      {{"-k", "a.zst", "--entries"}, 2, "disc-host: --kind reads no list: it cannot go with --entries"},
      {{}, 1, "disc-host: no list to read: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {kHost};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.size() > 1 ? args[1] + " " + (args.size() > 2 ? args[2] : "") : "no arguments");
    const ProcessRun run = run_process(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    if (c.status == 2) {
      EXPECT_EQ(run.out, "");  // refused before the module read anything
    }
  }
}

TEST_F(HostTest, HelpAndManPageNameEveryOptionAndIsGzipAnswers) {
  const ProcessRun help = run_process({kHost, "--help"});
  EXPECT_EQ(help.status, 0);
  const std::string man = read_file(DISC_MAN_PAGE);
  for (const std::string option : {"module", "directory", "trace", "debug", "block-size", "output", "max-blocks",
                                   "progress", "isgzip", "kind", "formats", "index", "check", "entries", "split",
                                   "version", "help"}) {
    EXPECT_NE(help.out.find("--" + option), std::string::npos) << option;
    std::string in_roff;  // as the man page writes it: \-\-block\-size
    for (const char c : "--" + option) in_roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find(in_roff), std::string::npos) << option;
  }
  for (const char* option :
       {"-m,", "-C,", "-t,", "-d,", "-b,", "-o,", "-n,", "-p,", "-z,", "-k,", "-F,", "-i,", "-c,", "-e,", "-s,", "-V,", "-h,"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  // Every exit status, in the help and the man page.
  for (const char* status : {"0", "1", "2", "3", "130", "143"}) {
    EXPECT_NE(help.out.find(std::string(status) + " when"), std::string::npos) << status;
    EXPECT_NE(man.find(std::string(".B ") + status + "\n"), std::string::npos) << status;
  }
  const ProcessRun version = run_process({kHost, "--version"});
  EXPECT_EQ(version.status, 0);
  std::istringstream lines(version.out);
  std::string program, reader, formats;
  std::getline(lines, program);
  std::getline(lines, reader);
  std::getline(lines, formats);
  EXPECT_EQ(program, "disc-host " DISC_VERSION);
#ifdef DISC_HAVE_ISAL
  EXPECT_EQ(reader.rfind("gzip reader: ISA-L ", 0), 0u) << reader;
  EXPECT_NE(reader.find(std::string(", with zlib ") + zlibVersion() + " for damaged members"), std::string::npos) << reader;
#else
  EXPECT_EQ(reader, std::string("gzip reader: zlib ") + zlibVersion());
#endif
  // Each format built, with its library's version.
  std::string expected = "formats besides gzip: ";
  for (const disc::Format f : {disc::Format::kZstd, disc::Format::kXz, disc::Format::kBzip2, disc::Format::kLz4})
    if (disc::formats_built() & disc::format_bit(f)) {
      const size_t at = formats.find(std::string(disc::format_name(f)) + " ");
      ASSERT_NE(at, std::string::npos) << formats;
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(formats[at + std::strlen(disc::format_name(f)) + 1])))
          << formats;
    }
  if (!disc::formats_built()) {
    EXPECT_EQ(formats, "formats besides gzip: none");
  }
  EXPECT_EQ(formats.rfind(expected, 0), 0u) << formats;
  const ProcessRun names = run_process({kHost, "-z", "run7.gz", "--isgzip", "run7.Gz"});
  EXPECT_EQ(names.status, 0);
  EXPECT_EQ(names.out, "isgzip run7.gz: 1\nisgzip run7.Gz: 0\n");
  EXPECT_EQ(names.err, "");
  const ProcessRun traced = run_process({kHost, "--trace", "-z", "a.gz", "--module", kModule});
  EXPECT_EQ(traced.out.substr(traced.out.rfind("get_block : returning")), "get_block : returning : 1\nisgzip a.gz: 1\n");
}

// The header's version is the project's, and disc-host's.
TEST(HeaderTest, VersionMacrosAreTheProjectsVersion) {
  EXPECT_STREQ(DISC_VERSION_STRING, DISC_VERSION);
  EXPECT_EQ(std::to_string(DISC_VERSION_MAJOR) + "." + std::to_string(DISC_VERSION_MINOR) + "." +
                std::to_string(DISC_VERSION_PATCH),
            DISC_VERSION);
}

}  // namespace
}  // namespace disc_test
