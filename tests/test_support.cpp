/*
 * Sets up the files, limits and environment a test needs, runs the module over a list in this
 * process or in a child, and works out what that run should give. Fixtures use relative names, so
 * a ScratchDir has to be current before files are written or a Session is opened. The directory,
 * the descriptor limit and the environment belong to the whole process, so nested changes to them
 * must be undone in reverse order. A Session captures the module's messages in memory, and
 * compare_with_zlib holds these and the blocks against what zlib makes of the same bytes.
 */
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace disc_test {

ScratchDir::ScratchDir() {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) throw std::runtime_error("getcwd");
  previous_cwd_ = cwd;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/disc-test-XXXXXX";
  // mkdtemp writes the chosen name over the XXXXXX in place, so pattern is the real path only
  // after this call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
}

ScratchDir::~ScratchDir() {
  // The tree is left before it is removed. Failures here are only printed, since a destructor must
  // not throw.
  if (chdir(previous_cwd_.c_str()) != 0) std::perror("chdir back");
  // Tests may take away permissions; give them back so the tree goes.
  const std::string cleanup = "chmod -R u+rwx '" + path_ + "' && rm -rf '" + path_ + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const { write_file(name, bytes); }

// Lowers the soft limit so that new descriptors run out at a known point. dup returns the lowest
// free number, and the limit is one above the highest number that may be given out: with 5 free
// and below 0 the limit is 5, and the next open fails. Descriptors already open stay usable.
DescriptorLimit::DescriptorLimit(int below) {
  const int lowest_free = dup(0);
  if (lowest_free < 0) throw std::runtime_error("dup");
  close(lowest_free);
  if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit");
  rlimit tight = saved_;
  // Only the soft limit changes; with the hard limit as it was, restore can raise it again without
  // privileges.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free - below);
  if (setrlimit(RLIMIT_NOFILE, &tight) != 0) throw std::runtime_error("setrlimit");
  active_ = true;
}

// Only the first call after the limit was set does anything, so calling it again does no harm.
void DescriptorLimit::restore() {
  if (active_) setrlimit(RLIMIT_NOFILE, &saved_);
  active_ = false;
}

std::string write_file(const std::string& name, const std::string& bytes) {
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers opening and
  // writing.
  if (!file) throw std::runtime_error("cannot write " + name);
  return name;
}

// A file that cannot be opened gives an empty string, the same as an empty file; a test that cares
// must tell them apart itself.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Packs data as one gzip member in a single deflate call; 15 + 16 asks zlib for the largest window
// and a gzip wrapper. The size must fit zlib's 32-bit avail_in.
std::string gzip(const std::string& data, int level, bool header_fields, int mem_level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // One extra subfield: the two id bytes XY, the length 4 in two bytes with the low one first,
  // then the 4 bytes "test". The array also holds the closing zero, which the length below leaves
  // out (9 - 1 = 8).
  static unsigned char extra[] = "XY\x04\x00test";
  gz_header header{};
  header.extra = extra;
  header.extra_len = sizeof extra - 1;
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>("run7.dat"));
  header.comment = reinterpret_cast<Bytef*>(const_cast<char*>("a comment"));
  header.hcrc = 1;
  // zlib keeps the pointer and reads the header during deflate, so header must live until then.
  // deflateBound is asked afterwards so that it can allow for these fields.
  if (header_fields) deflateSetHeader(&stream, &header);
  std::string out(deflateBound(&stream, data.size()) + 256, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Reads the file with zlib's own gzread and keeps only full blocks: 1037 bytes in blocks of 100
// give 10 blocks and a final_read of 37. final_read is -1 where the last read failed outright. The
// block size must be above 0, as a read of 0 bytes would always match it and the loop would not
// end.
ZlibRead zlib_reference(const std::string& path, int blocksize) {
  ZlibRead ref;
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) throw std::runtime_error("gzopen " + path);
  // Has to come before the first read. The size decides where zlib's fills end, and so which cut
  // files it takes for complete ones.
  gzbuffer(file, disc::kGzInputSize);
  std::string block(static_cast<size_t>(blocksize), '\0');
  while ((ref.final_read = gzread(file, block.data(), static_cast<unsigned>(blocksize))) == blocksize)
    ref.blocks += block;
  int code = Z_OK;
  // The message belongs to file, so it is copied before gzclose.
  const char* message = gzerror(file, &code);
  if (code != Z_OK) {
    ref.error = message;
    // zlib puts the path in front: "f.gz: unexpected end of file" becomes "unexpected end of
    // file".
    if (ref.error.compare(0, path.size() + 2, path + ": ") == 0) ref.error.erase(0, path.size() + 2);
  }
  gzclose(file);
  return ref;
}

// Inflates member after member and tells whether the bytes stop before one is finished. Damage
// inside a member gives false, and so do bytes after a member that do not start with the gzip
// mark.
bool ends_inside_member(const std::string& bytes) {
  const auto* next = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t left = bytes.size();
  while (left >= 2 && next[0] == 0x1f && next[1] == 0x8b) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
    std::string out(1 << 16, '\0');
    stream.next_in = const_cast<unsigned char*>(next);
    stream.avail_in = static_cast<uInt>(left);
    int code = Z_OK;
    do {
      stream.next_out = reinterpret_cast<unsigned char*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      // A full output buffer means there may be more to come, so the loop goes on; space left over
      // means the input is used up or the member is done. If the input ended just as the buffer
      // filled, the extra call gives Z_BUF_ERROR, which therefore counts as a cut as well.
      code = inflate(&stream, Z_NO_FLUSH);
    } while (code == Z_OK && stream.avail_out == 0);
    next = stream.next_in;
    left = stream.avail_in;
    inflateEnd(&stream);
    if (code != Z_STREAM_END) return code == Z_OK || code == Z_BUF_ERROR;
  }
  return false;
}

// The same seed gives the same bytes on each run. Unsigned arithmetic wraps at 32 bits, and the
// top byte is taken because the low bits of such a generator repeat soonest: seed 0 steps to
// 1013904223, whose top byte is 60.
std::string noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

std::string with_byte(std::string bytes, size_t at, char value) {
  // at throws for a place past the end, so a wrong offset in a test shows up instead of changing
  // nothing.
  bytes.at(at) = value;
  return bytes;
}

// Drops the incomplete block at the end: 1037 bytes in blocks of 100 leave 1000. The block size
// must not be 0.
std::string whole_blocks(const std::string& data, size_t blocksize) {
  return data.substr(0, data.size() - data.size() % blocksize);
}

namespace msg {
// Compared byte for byte with the module's output, so spaces, line ends and the bell count. It
// follows a missing file or a read error, but not an empty file.
const char kTryNext[] = "            Trying for the next file in the list\n";
std::string opened(const std::string& name) { return "\nGet_Block: Opened file -> " + name + " for read\n"; }
std::string missing() {
  return std::string("get_block : Disc read error, file is not present\a\n") + kTryNext;
}
std::string empty(const std::string& name) {
  return "\nGet_Block: File " + name + " is empty (size=0 bytes)\n";
}
std::string read_error(const std::string& name, const std::string& reason) {
  return "get_block : Read error on " + name + ": " + reason + "\a\n" + kTryNext;
}
}  // namespace msg

// Reads the file's attributes at the time of the call, so the file must be in the state the module
// saw. The block counts round down: 40000 bytes are 2 blocks of 16k and 1 of 32k.
std::string attribute_report(const std::string& name, int compressed) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) throw std::runtime_error("stat " + name);
  const long long size = st.st_size;
  std::ostringstream report;
  report << "get_block : Attributes for " << name << "\n"
         << "            UID                = " << st.st_uid << "\n"
         << "            GID                = " << st.st_gid << "\n"
         << "            size (bytes)       = " << size << "\n"
         << "            Syst BS            = " << st.st_blksize << "\n"
         << "            # Sys blks         = " << st.st_blocks << "\n"
         << "            # 16k blks         = " << size / 16384 << "\n"
         << "            # 32k blks         = " << size / 32768 << "\n"
         << "            compressed         = " << compressed << "\n";
  return report.str();
}

// The stream keeps the addresses of buffer_ and size_ and updates them on each flush, so the
// object must stay where it is while the stream is open.
CapturedStream::CapturedStream() : file_(open_memstream(&buffer_, &size_)) {
  if (!file_) throw std::runtime_error("open_memstream");
}

CapturedStream::~CapturedStream() {
  // Closing can still write to the buffer, so it is freed only afterwards.
  std::fclose(file_);
  std::free(buffer_);
}

std::string CapturedStream::text() {
  // buffer_ and size_ are only up to date after a flush. The text is copied because later output
  // may move the buffer.
  std::fflush(file_);
  return std::string(buffer_, size_);
}

Session::Session(int debug_word, const std::string& list, disc::GzipReader reader)
    : list_(list), word_(debug_word), source_(list_.c_str(), out_.get(), err_.get(), &word_pointer_, reader) {}

namespace {
// At 4194304 blocks run_in_process and read_list throw, so a source that never ends fails the test
// instead of hanging it.
constexpr size_t kMaxCalls = 1 << 22;  // far more than any fixture has blocks
}  // namespace

std::string ModuleRun::data() const {
  std::string all;
  for (const Block& block : blocks) all += block.bytes;
  return all;
}

ModuleRun run_in_process(int debug_word, const std::string& list, disc::GzipReader reader) {
  Session session(debug_word, list, reader);
  disc::BlockSource& source = session.source();
  ModuleRun run;
  int new_file = 0;
  while (const char* block = source.get_block(&new_file)) {
    run.blocks.push_back({new_file, std::string(block, static_cast<size_t>(source.blocksize()))});
    // Cleared after each block, so that a value recorded with the next one was set by that very
    // call.
    new_file = 0;
    if (run.blocks.size() == kMaxCalls) throw std::runtime_error("the module never returned null");
  }
  // What the last call, the one that returned null, left in new_file.
  run.final_new_file = new_file;
  run.list_missing = source.list_missing();
  run.out = session.out();
  run.err = session.err();
  return run;
}

namespace {

// The messages and the blocks of one module lifetime, in this process.
struct Reading {
  std::string out;
  std::string data;
};

// Like run_in_process, but joins the blocks and drops their new_file values, as compare_with_zlib
// needs only the bytes and the messages.
Reading read_list(int debug_word, disc::GzipReader reader) {
  Session session(debug_word, "disc.info", reader);
  Reading reading;
  int new_file = 0;
  size_t calls = 0;
  while (const char* block = session.source().get_block(&new_file)) {
    reading.data.append(block, static_cast<size_t>(session.source().blocksize()));
    if (++calls == kMaxCalls) throw std::runtime_error("the module never returned null");
  }
  reading.out = session.out();
  return reading;
}

// Small enough for a whole trace to be compared.
constexpr size_t kMaxTracedCalls = 20000;

// Where two transcripts part: the first line that differs in each.
std::string first_difference(const std::string& got, const std::string& expected) {
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  // Finds the start of the line holding the difference. The second search begins one earlier, so
  // that a line end at the difference itself closes that line: "a\nb\n" against "a\nbc\n" differ
  // at 3, the line starts at 2, and "b" is shown against "bc". Both texts agree up to there, so
  // one offset serves both.
  const size_t line = got.rfind('\n', at) == std::string::npos ? 0 : got.rfind('\n', at - (at > 0)) + 1;
  auto line_from = [line](const std::string& text) {
    return line >= text.size() ? std::string("(the end)") : text.substr(line, text.find('\n', line) - line);
  };
  return "\"" + line_from(got) + "\" where zlib's rules give \"" + line_from(expected) + "\"";
}

}  // namespace

EnvSetting::EnvSetting(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv can invalidate the pointer. had_ tells a variable that
  // was unset from one that was empty.
  if (const char* old = std::getenv(name)) saved_ = old, had_ = true;
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

EnvSetting::~EnvSetting() {
  if (had_) setenv(name_.c_str(), saved_.c_str(), 1);
  else unsetenv(name_.c_str());
}

namespace {

// DISC_THREADS=n while it lives; for 0, as it is.
std::unique_ptr<ThreadsSetting> threads_setting(int n) {
  // The caller must keep the result in a variable for as long as the setting is to hold; a null
  // one changes nothing.
  return n ? std::make_unique<ThreadsSetting>(std::to_string(n).c_str()) : nullptr;
}

}  // namespace

// Runs the bytes as the first of two entries, so that the second shows whether the module goes on
// after damage. An empty difference means that everything matched; otherwise it describes the
// first run that did not, and documented tells whether that is one of the accepted ISA-L
// differences.
GzipComparison compare_with_zlib(const std::string& bytes, int blocksize, const std::vector<int>& threads) {
  const std::string after = event_data(64, 99);
  write_file("f.gz", bytes);
  write_file("after.dat", after);
  write_file("disc.info", "2 f.gz " + std::to_string(blocksize) + " after.dat 64");
  const ZlibRead ref = zlib_reference("f.gz", blocksize);
  GzipComparison result;
  // Goes by zlib's own verdict: a cut that zlib takes for a clean end is not damaged here, though
  // reason is set below.
  result.damaged = !ref.error.empty();
  result.zlib_reason = ref.error;
  // zlib's own fault: a cut where its inflate used up the file's input as
  // a fill ended reads as a clean end.  The module says what it is.
  result.reason = ref.error.empty() && ends_inside_member(bytes) ? "unexpected end of file" : ref.error;
  const std::string expected_out =
      (bytes.empty() ? msg::empty("f.gz")
                     : msg::opened("f.gz") + (result.reason.empty() ? "" : msg::read_error("f.gz", result.reason))) +
      msg::opened("after.dat");
  const std::string expected_data = ref.blocks + after;

  // Without the trace: exactly zlib's verdict and blocks.  The ISA-L
  // reader is run with each number of decoding threads asked for.
  struct Run {
    disc::GzipReader reader;
    int threads;  // DISC_THREADS; 0: as set outside
  };
  // With ISA-L and threads {1, 8} this gives the zlib reader, then ISA-L with 1 and with 8.
  // Without ISA-L the same threads give the default reader twice, and an empty list gives the zlib
  // reader once.
  std::vector<Run> runs;
  const bool has_isal = disc::kDefaultGzipReader == disc::GzipReader::kIsal;
  if (has_isal || threads.empty()) runs.push_back({disc::GzipReader::kZlib, 0});
  if (has_isal && threads.empty()) runs.push_back({disc::GzipReader::kIsal, 0});
  for (const int n : threads) runs.push_back({disc::kDefaultGzipReader, n});
  for (const Run& run : runs) {
    const disc::GzipReader reader = run.reader;
    const std::string name = std::string(reader == disc::GzipReader::kZlib ? "zlib reader" : "ISA-L reader") +
                             (run.threads ? ", DISC_THREADS=" + std::to_string(run.threads) : "");
    const auto setting = threads_setting(run.threads);
    const Reading reading = read_list(0, reader);
    if (reading.out == expected_out && reading.data == expected_data) continue;
    // For more_blocks the size is tested first: expected_data includes the 64 bytes of after, so
    // the later subtraction cannot go below 0. If zlib gives 300 bytes and 64 follow, 564 bytes
    // pass when the first 300 and the last 64 match.
    const std::string& got = reading.data;
    // The ISA-L reader delivers zlib's blocks (and more), and either reports
    // zlib's verdict after them or, where zlib rejects a Huffman code that
    // ISA-L accepts and the member's check values hold, none.
    const bool more_blocks = got.size() >= expected_data.size() && got.compare(0, ref.blocks.size(), ref.blocks) == 0 &&
                             got.compare(got.size() - after.size(), after.size(), after) == 0;
    const bool code_zlib_rejects = ref.error == "invalid literal/lengths set" ||
                                   ref.error == "invalid distances set" || ref.error == "invalid code lengths set";
    const std::string without_verdict = msg::opened("f.gz") + msg::opened("after.dat");
    result.documented = reader == disc::GzipReader::kIsal && result.damaged && more_blocks &&
                        (reading.out == expected_out || (code_zlib_rejects && reading.out == without_verdict));
    result.difference = name + ": " +
                        (reading.out != expected_out ? "messages: " + first_difference(reading.out, expected_out)
                                                     : "blocks other than zlib's: " + std::to_string(got.size()) +
                                                           " bytes where zlib gives " + std::to_string(expected_data.size()));
    return result;
  }
  // With the trace, the ISA-L reader's transcript is the zlib reader's.
  if (has_isal && ref.blocks.size() / static_cast<size_t>(blocksize) < kMaxTracedCalls) {
    const std::string zlib_trace = read_list(disc::kTraceBit, disc::GzipReader::kZlib).out;
    // Starts at 1 because with ISA-L the zlib reader is always run 0.
    for (size_t i = 1; i < runs.size(); ++i) {
      const auto setting = threads_setting(runs[i].threads);
      const std::string isal_trace = read_list(disc::kTraceBit, disc::GzipReader::kIsal).out;
      if (isal_trace != zlib_trace)
        return result.difference = "ISA-L reader: trace: " + first_difference(isal_trace, zlib_trace), result;
    }
  }
  return result;
}

namespace {

// Sends the length, then the bytes, so that text may hold zeros and line ends. It runs in the
// forked child, which must leave by _exit and not go on into the parent's tests.
void put_string(int fd, const std::string& text) {
  const size_t size = text.size();
  if (write(fd, &size, sizeof size) != sizeof size ||
      write(fd, text.data(), size) != static_cast<ssize_t>(size))
    _exit(98);
}

bool get_exactly(FILE* in, void* out, size_t size) { return std::fread(out, 1, size, in) == size; }

// False at the end of the pipe, which ends the caller's loop, and also for a string cut short.
bool get_string(FILE* in, std::string* text) {
  size_t size = 0;
  if (!get_exactly(in, &size, sizeof size)) return false;
  text->resize(size);
  return get_exactly(in, text->data(), size);
}

}  // namespace

namespace {
constexpr uid_t kNobody = 65534;
}  // namespace

// As root, runs the module in a child that has given up its rights and gets the results back
// through a pipe. final_new_file and list_missing are not sent, so they tell nothing after such a
// run.
ModuleRun run_unprivileged(int debug_word) {
  if (geteuid() != 0) return run_in_process(debug_word);
  // mkdtemp makes the directory for its owner only; the child could not enter it otherwise.
  if (chmod(".", 0755) != 0) throw std::runtime_error("chmod");
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Otherwise the child would inherit a copy of unwritten output, which could then appear twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    // The user goes last: once it is changed, the process may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(97);
    const ModuleRun run = run_in_process(debug_word);
    put_string(fds[1], run.out);
    put_string(fds[1], run.err);
    // new_file goes in front as one digit, which the parent takes off again, so it must be 0 to 9.
    for (const Block& block : run.blocks) put_string(fds[1], std::to_string(block.new_file) + block.bytes);
    _exit(0);
  }
  // While the parent holds the writing end open, its reads would never see the end of the pipe.
  close(fds[1]);
  FILE* in = fdopen(fds[0], "rb");
  ModuleRun run;
  const bool got = get_string(in, &run.out) && get_string(in, &run.err);
  std::string block;
  while (get_string(in, &block)) run.blocks.push_back({block[0] - '0', block.substr(1)});
  std::fclose(in);
  int status = 0;
  // Waits only after reading everything: a child with more output than the pipe holds would block
  // in write, and both would wait for ever.
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("unprivileged run failed");
  return run;
}

// Runs args[0] as a path, without a search of PATH, and collects its output through two files in
// the current directory. Their names are fixed, so only one such run at a time may use a
// directory.
ProcessRun run_process(const std::vector<std::string>& args, bool unprivileged) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string out_path = ".process.out", err_path = ".process.err";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Opened before the rights are given up, since the unprivileged user may not create files
    // here.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close(out);
    close(err);
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(97);
    execv(argv[0], argv.data());
    // Reached only if execv failed. 127 tells callers that the program could not be started, while
    // 126 and 97 mean that the set-up before it failed.
    _exit(127);
  }
  int wait_status = 0;
  if (waitpid(pid, &wait_status, 0) != pid) throw std::runtime_error("waitpid");
  ProcessRun run;
  // -1 stands for a program ended by a signal, which no exit status can equal.
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return run;
}

HostRun run_host(const std::string& debug_words, int blocksize, const std::vector<std::string>& gzip_names) {
  std::vector<std::string> args = {DISC_C_HOST_PATH, DISC_MODULE_PATH, debug_words, std::to_string(blocksize),
                                   ".host.data", ".host.log"};
  args.insert(args.end(), gzip_names.begin(), gzip_names.end());
  HostRun run;
  // Fills only the ProcessRun part of run; the log and the data are read from their files once the
  // host has ended.
  static_cast<ProcessRun&>(run) = run_process(args);
  run.log = read_file(".host.log");
  run.data = read_file(".host.data");
  unlink(".host.log");
  unlink(".host.data");
  return run;
}

// Gives read_forking its expected result. block is used for each entry, so the whole list must
// have that one block size.
Delivered read_whole_list(const char* threads, size_t block) {
  // Declared before the Session, so that the variable is put back only after the Session is gone.
  ThreadsSetting setting(threads);
  Session session(0);
  Delivered whole;
  int new_file = 0;
  while (const char* b = session.source().get_block(&new_file)) whole.data.append(b, block);
  whole.out = session.out();
  return whole;
}

// Reads a list while forking at intervals; each child reads the rest by itself and must end with
// the same bytes and messages as an undisturbed run. The parent then reads on, so its own result
// shows whether a child disturbed it.
ForkedReading read_forking(const char* threads, size_t block, size_t every, const Delivered& expected) {
  ThreadsSetting setting(threads);
  Session session(0);
  ForkedReading reading;
  int new_file = 0;
  for (const char* b; (b = session.source().get_block(&new_file));) {
    reading.data.append(b, block);
    // Forks where the bytes read so far are a multiple of every, but not after the last block.
    // With blocks of 100 and every 250 that is at 500, 1000 and so on.
    if (reading.data.size() % every || reading.data.size() == expected.data.size()) continue;
    std::fflush(nullptr);
    // Only the calling thread exists in the child, so the source must go on there without any
    // decoding threads of the parent.
    const pid_t child = fork();
    if (child == 0) {
      std::string rest;
      while ((b = session.source().get_block(&new_file))) rest.append(b, block);
      // The captured messages were copied with the rest of memory, so session.out() includes those
      // from before the fork and is compared whole.
      _exit(reading.data + rest == expected.data && session.out() == expected.out ? 0 : 1);
    }
    ++reading.children;
    int status = 0;
    // A fork that fails counts as a bad one too.
    const bool same = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!same && reading.first_bad_fork < 0) reading.first_bad_fork = static_cast<long long>(reading.data.size());
  }
  reading.out = session.out();
  return reading;
}

}  // namespace disc_test
