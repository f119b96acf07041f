// Fixtures and runners shared by the tests.
#ifndef DISC_TEST_SUPPORT_H
#define DISC_TEST_SUPPORT_H

#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "event_data.h"
#include "module/block_source.h"

namespace disc_test {

// What the sanitizers' runtimes cannot model in a process forked while
// the module's threads run.  AddressSanitizer's allocator has a lock of
// its own that it does not take around a fork: the child may wait on it
// for ever.  ThreadSanitizer's takes its locks, but takes a thread the
// child starts on a stack of a parent's worker (one the fork left behind)
// for that worker, and fails the child.  The tests that fork amid threads
// are left to the builds that can.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForkAmidThreadsHangs = true;
#else
constexpr bool kForkAmidThreadsHangs = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#define SKIP_FORK_AMID_THREADS_UNDER_ASAN() \
  if (disc_test::kForkAmidThreadsHangs) GTEST_SKIP() << "AddressSanitizer's allocator cannot be forked amid threads"
#define SKIP_FORK_AMID_WORKERS_UNDER_SANITIZERS()                                                   \
  if (disc_test::kForkAmidThreadsHangs || disc_test::kThreadSanitizer)                               \
  GTEST_SKIP() << "the sanitizers' runtimes cannot be forked amid the workers (a child's thread on a " \
                  "parent's worker's stack fails ThreadSanitizer's)"

// A fresh directory that is the working directory while it lives.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
  std::string previous_cwd_;
};

// While it lives, the process may open no descriptor numbered at or above
// the lowest free one less `below`; those open stay open.  restore() ends
// it early (a forked child keeps it).
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int below = 0);
  ~DescriptorLimit() { restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  void restore();

 private:
  rlimit saved_{};
  bool active_ = false;
};

std::string read_file(const std::string& path);
// Writes `bytes` to the file `name`; returns the name.
std::string write_file(const std::string& name, const std::string& bytes);

using disc::event_data;

// `data` as one gzip member, deflated at `level` (-1: zlib's default);
// with every optional header field (the header CRC too) when
// `header_fields`.
// (`mem_level` 1 makes blocks of a few hundred bytes.)
std::string gzip(const std::string& data, int level = -1, bool header_fields = false, int mem_level = 8);

// Bytes that do not compress, for a seed.
std::string noise(size_t size, uint32_t seed);

// `bytes` with the byte at `at` set to `value`: a damaged copy.
std::string with_byte(std::string bytes, size_t at, char value);

// The whole blocks of `data`; a remainder is dropped.
std::string whole_blocks(const std::string& data, size_t blocksize);

// What zlib's own gzread loop, with the module's buffer size, yields in
// whole blocks from a file, the error it ends with (its text without the
// file name in front; empty for a clean end), and its last read's result.
struct ZlibRead {
  std::string blocks;
  std::string error;
  int final_read = 0;  // what the last, short read returned
};
ZlibRead zlib_reference(const std::string& path, int blocksize);

// Whether `bytes`, read by gzread's rules (members one after another,
// bytes after a member that do not begin with the magic bytes ignored),
// end inside a member: its deflate data or trailer not whole.  Found with
// zlib's inflate given the whole input at once, so that no buffer
// boundary counts.  Damaged data, which zlib reports itself, counts as not.
bool ends_inside_member(const std::string& bytes);

// The operator messages, as the module writes them.
namespace msg {
extern const char kTryNext[];
std::string opened(const std::string& name);
std::string missing();
std::string empty(const std::string& name);
std::string read_error(const std::string& name, const std::string& reason);
}  // namespace msg

// The attribute report of the trace for a file, from the file's status.
std::string attribute_report(const std::string& name, int compressed);

// One block as a host saw it.
struct Block {
  int new_file;       // the flag after the call (cleared before the next)
  std::string bytes;  // the block's bytes, its entry's block size of them
};

// Everything written to a memory stream.
class CapturedStream {
 public:
  CapturedStream();
  ~CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  FILE* get() const { return file_; }
  std::string text();

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// A fresh instance of the module's logic, its messages captured.
class Session {
 public:
  explicit Session(int debug_word, const std::string& list = "disc.info",
                   disc::GzipReader reader = disc::kDefaultGzipReader);
  disc::BlockSource& source() { return source_; }
  int& debug_word() { return word_; }
  std::string out() { return out_.text(); }
  std::string err() { return err_.text(); }

 private:
  CapturedStream out_, err_;
  std::string list_;
  int word_;
  int* word_pointer_ = &word_;
  disc::BlockSource source_;
};

// What the list gives read whole, in blocks of `block` bytes, with
// DISC_THREADS `threads`: its data and its messages on standard output.
struct Delivered {
  std::string data, out;
};
Delivered read_whole_list(const char* threads, size_t block);
// The same, with a child forked after every `every` bytes delivered (not
// at the end), which reads the rest alone and must give the rest of
// `expected`'s data and its messages: `first_bad_fork` is where the first
// child that did not was forked (-1: none).
struct ForkedReading : Delivered {
  long long first_bad_fork = -1;
  int children = 0;
};
ForkedReading read_forking(const char* threads, size_t block, size_t every, const Delivered& expected);

// A whole module lifetime run in this process on a fresh instance.
struct ModuleRun {
  std::string out;             // standard output of the module
  std::string err;             // standard error of the module
  std::vector<Block> blocks;   // every block delivered, in order
  int final_new_file = 0;      // the flag after the call that gave null
  bool list_missing = false;
  std::string data() const;    // all delivered bytes
};
ModuleRun run_in_process(int debug_word, const std::string& list = "disc.info",
                         disc::GzipReader reader = disc::kDefaultGzipReader);
// The same, as an unprivileged user (nobody) when running as root, so that
// permissions count; in a child process then.
ModuleRun run_unprivileged(int debug_word);

// A program run in a fresh process in the working directory.
struct ProcessRun {
  int status = -1;   // exit status; -1 if it did not exit normally
  std::string out;   // standard output
  std::string err;   // standard error
};
// `unprivileged`: as the user nobody when running as root, so that
// permissions count (the directory must then be open to everyone).
ProcessRun run_process(const std::vector<std::string>& args, bool unprivileged = false);

// How the module reads `bytes` as a gzip-named file f.gz, in blocks of
// `blocksize`, followed by a plain entry, against zlib's own gzread loop
// on the same bytes: the delivered blocks and every message must be the
// same, with either gzip reader built; the ISA-L reader is also held to
// the zlib reader's trace.  One difference is required: where gzread ends
// as if the file were intact although the data ends inside a member, the
// module reports `unexpected end of file` after gzread's blocks.  The
// files f.gz, after.dat and disc.info are written in the working
// directory.
struct GzipComparison {
  std::string difference;   // what differs; empty when nothing does
  // The difference the ISA-L reader may show: zlib finds damage in data
  // that ISA-L let through, and ISA-L delivers zlib's blocks and more.  The
  // messages are the same, or, where zlib rejects a Huffman code that
  // ISA-L accepts and the member's CRC and length hold, ISA-L reports no
  // damage.
  bool documented = false;
  bool damaged = false;     // zlib reports damage in the bytes
  std::string zlib_reason;  // ... with this reason
  std::string reason;       // the module's verdict: zlib's, or a cut that zlib ends silently
};
// With `threads`, the ISA-L reader (the zlib reader, in a build without
// ISA-L) is run once with each DISC_THREADS value in it, instead of once
// as the environment sets it.
GzipComparison compare_with_zlib(const std::string& bytes, int blocksize, const std::vector<int>& threads = {});

// Sets the environment variable `name` to `value` (or unsets it, for
// null) while it lives.
class EnvSetting {
 public:
  EnvSetting(const char* name, const char* value);
  ~EnvSetting();
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  std::string name_;
  std::string saved_;
  bool had_ = false;
};

// DISC_THREADS, so set while it lives.
class ThreadsSetting : public EnvSetting {
 public:
  explicit ThreadsSetting(const char* value) : EnvSetting("DISC_THREADS", value) {}
};

// A run of the module in a fresh process through the C test host, with
// the scratch directory as the working directory.
struct HostRun : ProcessRun {
  std::string log;   // the host's record of calls
  std::string data;  // every block delivered
};
HostRun run_host(const std::string& debug_words, int blocksize,
                 const std::vector<std::string>& gzip_names = {});

}  // namespace disc_test

#endif
