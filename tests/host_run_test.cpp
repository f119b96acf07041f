// disc-host's runs cut short by a signal, its stream on standard output,
// the entries it finds delivered compressed, and --check, which foresees
// a run's faults without reading data.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/formats.h"
#include "test_support.h"

namespace disc_test {
namespace {

const std::string kHost = DISC_HOST_PATH;
const std::string kModule = DISC_MODULE_PATH;
const std::string kSample = DISC_SAMPLE_DIR;

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : path;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The lines of `text` that begin with `prefix`.
std::string lines_from(const std::string& text, const std::string& prefix) {
  std::string found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) found += line + "\n";
  return found;
}

// A running disc-host whose standard output is a pipe of one page that
// this process reads, so that disc-host waits on it as soon as the page
// and its own buffers are full; standard error goes to `err`.
struct Running {
  pid_t pid = -1;
  int out = -1;
};

Running start(const std::vector<std::string>& args, const std::string& err) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
  fcntl(pipe_ends[0], F_SETPIPE_SZ, 4096);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_fd < 0 || dup2(pipe_ends[1], 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
    signal(SIGINT, SIG_DFL);  // not ignored, as a background job's would be
    signal(SIGTERM, SIG_DFL);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_ends[1]);
  return {pid, pipe_ends[0]};
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

const disc::FormatSet kZstd = disc::format_bit(disc::Format::kZstd), kXz = disc::format_bit(disc::Format::kXz),
                       kBzip2 = disc::format_bit(disc::Format::kBzip2), kLz4 = disc::format_bit(disc::Format::kLz4);

class HostRunTest : public ::testing::Test {
 protected:
  ScratchDir dir;
};

// SIGINT and SIGTERM stop a run at the next block: the summary says where,
// the counts so far follow, the exit status is 128 and the signal, and the
// stream written to a file is left as FILE.partial (an earlier run's FILE
// removed), never as FILE.  The run is caught in its first entry: it waits
// on its standard output (the trace, or the stream itself), which is read
// first once, then, after the signal, to its end.
TEST_F(HostRunTest, SignalStopsTheRunAndLeavesAPartialFile) {
  const std::string big = event_data(1 << 20, 3);  // 65536 blocks of 16 bytes
  dir.write("big.dat", big);
  dir.write("small.dat", big.substr(0, 1000));
  dir.write("disc.info", "2\nbig.dat 16\nsmall.dat 16\n");
  const std::string here = real_path(dir.path());
  const struct {
    const char* what;
    int signal;
    std::vector<std::string> options;
    bool to_file;  // the stream to "stream", else to standard output
    bool twice = false;  // sent again at once, as a batch system and the job's script both send it
  } cases[] = {
      {"SIGINT, the stream to a file", SIGINT, {"--trace", "-o", "stream"}, true},
      {"SIGTERM, the stream to a file", SIGTERM, {"--trace", "-o", "stream"}, true},
      {"SIGTERM twice at once", SIGTERM, {"--trace", "-o", "stream"}, true, true},
      {"SIGTERM, the stream to standard output", SIGTERM, {"-o", "-"}, false},
      {"SIGINT, a loaded module", SIGINT, {"--module", kModule, "-o", "-"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.to_file) dir.write("stream", "an earlier run's stream");
    std::vector<std::string> args = {kHost};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Running run = start(args, "err");
    ASSERT_GT(run.pid, 0);
    char first = 0;
    ASSERT_EQ(read(run.out, &first, 1), 1);  // it is reading big.dat
    ASSERT_EQ(kill(run.pid, c.signal), 0);
    if (c.twice) {
      ASSERT_EQ(kill(run.pid, c.signal), 0);
    }
    const std::string out = first + read_to_end(run.out);
    close(run.out);
    int status = 0;
    ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);

    const std::string err = read_file("err");
    const bool loaded = c.options[0] == "--module";
    const std::string name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
    const std::string stream = c.to_file ? read_file("stream.partial") : out;
    if (loaded) {
      EXPECT_NE(err.find("disc-host: interrupted by " + name + " after "), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("disc-host: interrupted by " + name + " in entry 1 of 2: big.dat" +
                         (c.to_file ? "; the blocks so far are in " + here + "/stream.partial\n" : "\n") +
                         "disc-host: " + here + "/disc.info: 2 entries: 0 read, 0 not present, 0 empty, 0 read "
                         "errors, 0 skipped, 1 cut short, 1 not reached (interrupted)\n"),
                std::string::npos)
          << err;
    }
    EXPECT_NE(err.find("(interrupted)\n", err.rfind("\ndisc-host: ") + 1), std::string::npos) << err;  // its last line
    // The blocks delivered before the signal, whole, and no FILE.
    EXPECT_FALSE(exists("stream")) << "an earlier run's stream, or this one's as if it were whole";
    EXPECT_EQ(exists("stream.partial"), c.to_file);
    EXPECT_GT(stream.size(), 0u);
    EXPECT_LT(stream.size(), big.size());
    EXPECT_EQ(stream.size() % 16, 0u);
    EXPECT_EQ(stream, big.substr(0, stream.size()));
    unlink("stream.partial");
  }
}

// A second signal, a while after the first, ends the run at once, as the
// signal does: here while the run waits to write its trace.
TEST_F(HostRunTest, SecondSignalLaterEndsTheRunAtOnce) {
  // (ThreadSanitizer's runtime holds a signal back while the program
  // waits in a system call, and the second one never ends it there.)
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer defers signals in system calls";
  dir.write("big.dat", event_data(1 << 20, 3));
  dir.write("disc.info", "1\nbig.dat 16\n");
  const Running run = start({kHost, "--trace", "-o", "stream"}, "err");
  ASSERT_GT(run.pid, 0);
  char first = 0;
  ASSERT_EQ(read(run.out, &first, 1), 1);
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
  close(run.out);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// -o - (and /dev/stdout, standard output's own file) writes the stream on
// standard output and moves the module's messages to standard error, as
// they are; never both into one file.  -o FILE writes FILE.partial and
// renames it FILE at the end, the entry that failed notwithstanding.
TEST_F(HostRunTest, StreamOnStandardOutputWithTheMessagesApart) {
  const ProcessRun reference = run_process({kHost, "-C", kSample, "--module", kModule, "-o", dir.path() + "/whole"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string stream = read_file("whole");
  ASSERT_EQ(stream.size(), 122u * 512);
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
           {"-o", "-"}, {"-o", "/dev/stdout"}, {"--module", kModule, "-o", "-"}}) {
    std::vector<std::string> args = {kHost, "-C", kSample};
    args.insert(args.end(), options.begin(), options.end());
    SCOPED_TRACE(options[0] + " " + options[1]);
    const ProcessRun run = run_process(args);
    EXPECT_EQ(run.status, options[0] == "--module" ? 0 : 3);
    EXPECT_EQ(run.out, stream);
    EXPECT_EQ(run.err.rfind(reference.out, 0), 0u) << run.err;  // the module's messages, then the summary
    EXPECT_NE(run.err.find("\ndisc-host: 122 blocks, 62464 bytes, "), std::string::npos) << run.err;
  }

  // Refused where the messages would go into the stream.
  for (const std::string target : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(target);
    const ProcessRun mixed = run_process({"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", kHost, "-C", kSample, "-o", target});
    EXPECT_EQ(mixed.status, 2);
    EXPECT_EQ(mixed.out, "disc-host: -o " + target + ": standard error goes to the same file as standard output, so "
                         "the module's messages would be mixed into the stream: send standard error elsewhere\n");
  }
  // (A list of a few bytes, that the terminal takes without being read.)
  dir.write("few.dat", "a few bytes");
  dir.write("disc.info", "1 few.dat 1");
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
  const ProcessRun on_terminal =
      run_process({"/bin/sh", "-c", "exec \"$@\" > \"$0\"", ptsname(master), kHost, "-o", "-"});
  close(master);
  EXPECT_EQ(on_terminal.status, 2);
  EXPECT_EQ(on_terminal.err, "disc-host: -o -: standard output is a terminal: send the stream to a file or a pipe\n");

  // A file: whole once the run has ended, and nothing partial left.
  dir.write("file", "an earlier run's stream");
  dir.write("file.partial", "an earlier run cut short");
  const ProcessRun to_file = run_process({kHost, "-C", kSample, "-o", dir.path() + "/file"});
  EXPECT_EQ(to_file.status, 3);
  EXPECT_EQ(to_file.out, reference.out);
  EXPECT_EQ(read_file("file"), stream);
  EXPECT_FALSE(exists("file.partial"));
}

// An entry delivered as it stands whose first bytes are those of a
// compressed format: a line in the summary, a count, and --entries says
// it; the module's stream and messages are what they are without.  A
// loaded module's entries are looked at in their files.
TEST_F(HostRunTest, EntriesDeliveredCompressedAreNamed) {
  const std::string filler = event_data(4000, 11);
  const std::string zstd = "\x28\xB5\x2F\xFD" + filler, xz = std::string("\xFD" "7zXZ\0", 6) + filler,
                    bzip2 = "BZh9" + filler, lz4 = "\x04\x22\x4D\x18" + filler, legacy_lz4 = "\x02\x21\x4C\x18" + filler,
                    gzip_bytes = gzip(filler);
  const struct {
    std::string name, data, formats;
    int blocksize;
    std::string reason;      // "" for none
    disc::FormatSet needs;   // the formats the case needs built
  } cases[] = {
      {"a.zst", zstd, "", 100, "zstd not asked for (-F zstd)", kZstd},
      {"a.xz", xz, "zstd", 2, "xz not asked for (-F xz)", kXz | kZstd},  // its magic over 3 blocks
      {"a.dat", bzip2, "all", 100, "bzip2 data, but its name does not end in .bz2", kBzip2},
      {"a.data", lz4, "", 100, "lz4 data, but its name does not end in .lz4, and lz4 is not asked for", kLz4},
      {"a.LZ4", legacy_lz4, "", 1, "lz4 not asked for (-F lz4)", kLz4},
      {"a.bin", gzip_bytes, "", 100, "gzip data, but its name does not end in .gz", 0},
      {"b.gz", gzip(zstd), "", 100, "", 0},  // decoded: what it holds is the data
      {"c.dat", "BZh0" + filler, "", 100, "", 0},
      {"d.dat", filler, "all", 100, "", 0},
      {"e.zst", "\x28\xB5" + filler, "", 100, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if ((disc::formats_built() & c.needs) != c.needs) continue;
    dir.write(c.name, c.data);
    dir.write("disc.info", "1 " + c.name + " " + std::to_string(c.blocksize));
    std::vector<std::string> formats;
    if (!c.formats.empty()) formats = {"-F", c.formats};
    std::vector<std::string> args = {kHost, "--entries", "-o", "built-in"};
    args.insert(args.end(), formats.begin(), formats.end());
    const ProcessRun run = run_process(args);
    args = {kHost, "--module", kModule, "-o", "loaded"};
    args.insert(args.end(), formats.begin(), formats.end());
    const ProcessRun loaded = run_process(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(loaded.status, 0);
    EXPECT_EQ(run.out, loaded.out);
    EXPECT_EQ(read_file("built-in"), read_file("loaded"));
    const std::string line =
        c.reason.empty() ? "" : "disc-host: entry 1 (" + c.name + "): delivered compressed: " + c.reason + "\n";
    const std::string count = c.reason.empty() ? "" : "disc-host: 1 entry delivered compressed" +
                                                          (c.reason.find(" not asked for (") != std::string::npos
                                                               ? ": " + c.reason
                                                               : std::string(" under a name that does not mark its format")) +
                                                          "\n";
    EXPECT_EQ(lines_from(run.err, "disc-host: entry "), line);
    EXPECT_EQ(lines_from(loaded.err, "disc-host: entry "), line);
    EXPECT_EQ(lines_from(run.err, "disc-host: 1 entry delivered"), count);
    EXPECT_EQ(lines_from(loaded.err, "disc-host: 1 entry delivered"), count);
    if (!c.reason.empty()) {
      EXPECT_NE(run.err.find("  read; delivered compressed: " + c.reason + "  "), std::string::npos) << run.err;
    }
  }

  // Counted together, the formats not asked for named for -F.
  dir.write("disc.info", "5 a.zst 100 a.xz 100 a.bin 100 a.zst 100 d.dat 100");
  const ProcessRun several = run_process({kHost});
  if ((disc::formats_built() & (kZstd | kXz)) == (kZstd | kXz)) {
    EXPECT_EQ(lines_from(several.err, "disc-host: 4 entries"),
              "disc-host: 4 entries delivered compressed: xz, zstd not asked for (-F xz,zstd); 1 under a name that does "
              "not mark its format\n")
        << several.err;
  }
}

#ifdef DISC_HAVE_ISAL
// With --index, --entries has a column that tells which entries wrote a
// window index; a second run, whose index is there already, writes none
// (and reads this small file in order, without it), so has no column.
TEST_F(HostRunTest, EntriesTellWhichWroteAWindowIndex) {
  dir.write("a.gz", gzip(event_data(300000, 5)));
  dir.write("b.dat", "plain");
  dir.write("disc.info", "2 a.gz 100 b.dat 5");
  ASSERT_EQ(mkdir("kept", 0755), 0);
  const ProcessRun first = run_process({kHost, "--entries", "--index", "kept"});
  EXPECT_EQ(first.status, 0);
  EXPECT_NE(first.err.find("  dropped  index\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("  0  written\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("  0  -\n"), std::string::npos) << first.err;
  const ProcessRun second = run_process({kHost, "--entries", "--index", "kept"});
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.err.find("  dropped\n"), std::string::npos) << second.err;
  const ProcessRun without = run_process({kHost, "--entries"});
  EXPECT_EQ(without.err.find("index"), std::string::npos) << without.err;
}
#endif

// --check foresees a run's faults from the list, the files' attributes and
// their first bytes: the same lines, the same counts and the same exit
// status, and no data read (as an unprivileged user, so that a file that
// cannot be opened is one).
TEST_F(HostRunTest, CheckGivesTheRunsFaultsWithoutReading) {
  ASSERT_EQ(chmod(".", 0755), 0);  // open to the unprivileged run
  dir.write("good.dat", event_data(5000, 7));
  dir.write("empty.dat", "");
  dir.write("locked.dat", "data");
  ASSERT_EQ(chmod("locked.dat", 0), 0);
  ASSERT_EQ(mkdir("adir", 0755), 0);
  dir.write("z.dat", gzip(event_data(500, 8)));
  dir.write("fake.gz", "not gzip data, delivered as it stands");
  dir.write("disc.info", "11\ngood.dat 100\nmissing.dat 100\nempty.dat 100\nlocked.dat 100\nadir 100\ngood.dat 0\n" +
                             std::string(300, 'n') + " 100\nz.dat 100\nfake.gz 10\n\ngood.dat 1x\n");
  const ProcessRun run = run_process({kHost}, true);
  if (run.status == 127) GTEST_SKIP() << "the host program cannot be run unprivileged from its build tree";
  const ProcessRun check = run_process({kHost, "--check"}, true);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(check.status, run.status);
  EXPECT_EQ(check.out, "");  // the module never ran
  EXPECT_EQ(lines_from(check.err, "disc-host: entry "), lines_from(run.err, "disc-host: entry "));
  EXPECT_EQ(lines_from(check.err, "disc-host: entry "),
            "disc-host: entry 2 (missing.dat): not present\n"
            "disc-host: entry 4 (locked.dat): not present\n"
            "disc-host: entry 5 (adir): read error: Is a directory\n"
            "disc-host: entry 6 (good.dat): skipped: block size 0, not 1 to 65536\n"
            "disc-host: entry 7 (" + std::string(255, 'n') + "): skipped: name over 255 characters\n"
            "disc-host: entry 8 (z.dat): delivered compressed: gzip data, but its name does not end in .gz\n"
            "disc-host: entry 9 (fake.gz): its name marks gzip, but its first bytes are not gzip's: delivered as it "
            "stands\n"
            "disc-host: entry 10 (-): skipped: cannot read it from the list (line 12: \"good.dat 1x\"); no more "
            "entries are read\n");
  const std::string list = real_path(dir.path()) + "/disc.info: 11 entries";
  EXPECT_NE(check.err.find(list + " checked: 3 to read, 2 not present, 1 empty, 1 read error, 3 skipped, 1 not "
                           "reached\n"),
            std::string::npos)
      << check.err;
  EXPECT_NE(run.err.find(list + ": 3 read, 2 not present, 1 empty, 1 read error, 3 skipped, 1 not reached\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(lines_from(check.err, "disc-host: 1 entry delivered"), lines_from(run.err, "disc-host: 1 entry delivered"));

  // What only a look at the first bytes tells, and a FIFO, which it does
  // not open (it would wait for a writer): no run to compare with.  (A
  // writer waits on the FIFO all the same, so that a check that opened it
  // would go on, and fail here, rather than wait.)
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  std::fflush(nullptr);
  const pid_t writer = fork();
  if (writer == 0) _exit(open("fifo", O_WRONLY) < 0);
  // A format this build decodes, asked for, named on a file that is not of it.
  std::string format = "xz", extension = ".xz";  // (a name, when the build decodes none)
  const struct {
    disc::Format format;
    const char* extension;
  } marks[] = {{disc::Format::kZstd, ".zst"}, {disc::Format::kXz, ".xz"}, {disc::Format::kBzip2, ".bz2"},
               {disc::Format::kLz4, ".lz4"}};
  for (const auto& m : marks)
    if (disc::formats_built() & disc::format_bit(m.format)) {
      format = disc::format_name(m.format);
      extension = m.extension;
      break;
    }
  const std::string other = "not" + extension;
  dir.write(other, "not compressed at all");
  dir.write("disc.info", "3 fifo 100 " + other + " 100 good.dat 100");
  const ProcessRun looked = run_process({kHost, "--check", "--entries", "-F", disc::formats_built() ? format : ""});
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  const std::string fifo_note = "disc-host: entry 1 (fifo): a FIFO, not a regular file: not opened; a run reads it as empty\n";
  if (disc::formats_built()) {
    EXPECT_EQ(looked.status, 3);
    EXPECT_EQ(lines_from(looked.err, "disc-host: entry "),
              fifo_note + "disc-host: entry 2 (" + other + "): read error: not " + format + " data: its first bytes are not " +
                  format + "'s\n");
  } else {
    EXPECT_EQ(looked.status, 0);
    EXPECT_EQ(lines_from(looked.err, "disc-host: entry "), fifo_note);
  }
  EXPECT_NE(looked.err.find("    3  good.dat  plain  to read    "), std::string::npos) << looked.err;
  dir.write("disc.info", "2 " + other + " 100 good.dat 100");
  EXPECT_EQ(run_process({kHost, "--check"}).status, 0);  // not asked for: delivered as it stands

  dir.write("disc.info", "many");
  EXPECT_EQ(run_process({kHost, "--check"}).status, 1);
  unlink("disc.info");
  const ProcessRun none = run_process({kHost, "--check"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "disc-host: no list to read: cannot open " + real_path(dir.path()) +
                          "/disc.info: No such file or directory\n");
}

}  // namespace
}  // namespace disc_test
