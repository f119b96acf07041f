// The module's own reading thread: chosen by DISC_THREADS, safe in a
// host's process (exit, fork), and its ring's loans of a reader's bytes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ahead/read_ahead.h"
#include "base/cpu_count.h"
#include "test_support.h"
#ifdef DISC_HAVE_ISAL
#include "gzip/parallel/parallel_inflate.h"
#endif

namespace disc_test {
namespace {

int cpu_count() { return disc::usable_cpus(); }

bool several_cpus() { return cpu_count() > 1; }

class ReadAheadTest : public ::testing::Test {
 protected:
  ScratchDir dir;

  // `data` as a plain file and as a gzip file, big.dat and big.gz.
  void write_both(const std::string& data) {
    dir.write("big.dat", data);
    dir.write("big.gz", gzip(data));
  }
  // The next `count` blocks of `size` bytes.
  static std::string blocks(Session& session, int count, size_t size) {
    int new_file = 0;
    std::string got;
    for (int i = 0; i < count; ++i) got.append(session.source().get_block(&new_file), size);
    return got;
  }
};

#ifdef DISC_HAVE_ISAL
// While it lives, a large gzip member is decoded in parallel from its
// start, however fast the host takes the data.
struct ParallelFromTheStart {
  ParallelFromTheStart() {
    disc::ParallelSettings settings;
    settings.pace = disc::ParallelPace::kAlways;
    disc::set_parallel_settings(settings);
  }
  ~ParallelFromTheStart() { disc::set_parallel_settings({}); }
};
#endif

TEST_F(ReadAheadTest, DiscThreadsChoosesHowToRead) {
  const std::string data = event_data(3 * 4096, 1);
  dir.write("a.dat", data);
  dir.write("disc.info", "1 a.dat 4096");
  const std::string warning = "get_block : DISC_THREADS must be a number from 0 to 64, not \"";
  // Unset: the CPUs the process can use, at most 8 (none but the host's
  // thread with one).
  const int default_threads = cpu_count() < 2 ? 0 : std::min(cpu_count(), 8);
  const struct {
    const char* value;
    bool ahead;
    bool warns;
    int threads;  // decoding a large gzip member
  } cases[] = {
      {nullptr, several_cpus(), false, default_threads}, {"1", several_cpus(), false, several_cpus() ? 1 : 0},
      {"0", false, false, 0},                            {"2", true, false, 2},
      {"64", true, false, 64},                           {"65", several_cpus(), true, default_threads},
      {"-1", several_cpus(), true, default_threads},     {"2x", several_cpus(), true, default_threads},
      {"yes", several_cpus(), true, default_threads},    {"", several_cpus(), true, default_threads},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ThreadsSetting setting(c.value);
    Session session(0);
    std::string delivered;
    int new_file = 0;
    while (const char* block = session.source().get_block(&new_file)) delivered.append(block, 4096);
    EXPECT_EQ(session.source().reads_ahead(), c.ahead);
    EXPECT_EQ(session.source().decode_threads(), c.threads);
    EXPECT_EQ(session.err(), c.warns ? warning + c.value + "\": reading with the default\n" : "");
    EXPECT_EQ(session.out(), msg::opened("a.dat"));
    EXPECT_EQ(delivered, data);
  }
}

// The reading thread must not hold the process: a host that ends in the
// middle of a list ends at once, with its own status.
TEST_F(ReadAheadTest, HostThatExitsInTheMiddleEndsWithItsStatus) {
  const std::string data = event_data(8 << 20, 2);
  write_both(data);  // the gzip file large enough to be decoded on several threads
  for (const char* name : {"big.dat", "big.gz"}) {
    SCOPED_TRACE(name);
    dir.write("disc.info", std::string("2 ") + name + " 512 " + name + " 512");
    setenv("C_HOST_EXIT_AFTER", "3", 1);
    const HostRun run = run_host("0", 512);
    unsetenv("C_HOST_EXIT_AFTER");
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_EQ(run.data, data.substr(0, 3 * 512));
    EXPECT_EQ(run.out, msg::opened(name));
  }
}

// A child forked in the middle of a file reads on in a thread of its own,
// on its own descriptor: child, parent and a grandchild all get the rest
// of the file.
TEST_F(ReadAheadTest, ForkedChildReadsOnApartFromItsParent) {
  SKIP_FORK_AMID_THREADS_UNDER_ASAN();
  constexpr size_t kBlock = 4096;
  const std::string data = event_data(6 << 20, 3);
  write_both(data);
#ifdef DISC_HAVE_ISAL
  const ParallelFromTheStart parallel;
#endif
  for (const char* name : {"big.dat", "big.gz"}) {
    SCOPED_TRACE(name);
    dir.write("disc.info", std::string("1 ") + name + " 4096");
    Session session(0);
    int new_file = 0;
    const std::string before = blocks(session, 10, kBlock);
    ASSERT_EQ(before, data.substr(0, before.size()));
    // Read in the host's thread, parent and child share the file's offset,
    // as any two processes do that a fork made of one with a file open.
    if (!session.source().reads_ahead()) GTEST_SKIP() << "no reading thread";
    auto read_rest = [&session, &new_file] {
      std::string rest;
      while (const char* block = session.source().get_block(&new_file)) rest.append(block, kBlock);
      return rest;
    };
    const std::string expected = data.substr(before.size());
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // which forks again at once, before its own worker runs
      const pid_t grandchild = fork();
      if (grandchild == 0) _exit(read_rest() == expected ? 0 : 1);
      bool apart = read_rest() == expected;
      int grandchild_status = 0;
      apart = apart && waitpid(grandchild, &grandchild_status, 0) == grandchild && WIFEXITED(grandchild_status) &&
              WEXITSTATUS(grandchild_status) == 0;
      _exit(apart ? 0 : 1);
    }
#ifdef DISC_HAVE_ISAL
    const uint64_t chained_before = disc::parallel_counts().chained;
#endif
    EXPECT_EQ(read_rest(), expected);
#ifdef DISC_HAVE_ISAL
    // With several threads, the gzip file was decoded on them (in the
    // parent; the children read on in order).
    if (session.source().decode_threads() >= disc::kMinParallelThreads && name == std::string("big.gz")) {
      EXPECT_GT(disc::parallel_counts().chained, chained_before);
    }
#endif
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child or grandchild read other blocks";
  }
}

#ifdef DISC_HAVE_ISAL
// A child forked while a gzip member decoded on several threads is being
// given out decodes on in order from where the parent's decoder was: the
// rest of the member, then its end or its fault, with the messages of
// decoding in order all along.  The output is whole chunks of the ring,
// so that the reading thread's last full read ends exactly at the member's
// end: forked with that read done (the ring full), the child takes over
// with every byte of the member given out.  Damaged late, the member's
// fault is judged again by zlib from the CRC-32 of what was given out,
// which the child works out from where the parent was.
TEST_F(ReadAheadTest, ForkedChildReadsTheEndOfAGzipMemberDecodedInParallel) {
  SKIP_FORK_AMID_THREADS_UNDER_ASAN();
  constexpr size_t kBlock = 4096;
  constexpr size_t kForkEvery = 64 * kBlock;
  const std::string data = event_data(6 * disc::kChunkSize, 5);
  const std::string intact = gzip(data);
  for (const std::string& file : {intact, with_byte(intact, 3950105, -1)}) {
    SCOPED_TRACE(&file == &intact ? "intact" : "damaged");
    dir.write("big.gz", file);
    dir.write("disc.info", "1 big.gz 4096");
    const Delivered expected = read_whole_list("0", kBlock);
    const ParallelFromTheStart parallel;
    const uint64_t chained_before = disc::parallel_counts().chained;
    // Each child reads the rest and is waited for before the parent reads
    // on, so that the parent's reading thread has filled the ring again.
    const ForkedReading forked = read_forking("4", kBlock, kForkEvery, expected);
    EXPECT_EQ(forked.first_bad_fork, -1) << "a forked child gave other blocks or messages";
    EXPECT_GT(forked.children, 0);
    EXPECT_EQ(forked.data, expected.data);
    EXPECT_EQ(forked.out, expected.out);
    EXPECT_GT(disc::parallel_counts().chained, chained_before);  // the parent decoded on several threads
  }
}
#endif

// A child that cannot open the file anew would read on the parent's offset:
// it gives what was read ahead before the fork, then a read error.
TEST_F(ReadAheadTest, ForkedChildThatCannotReadApartReportsIt) {
  SKIP_FORK_AMID_THREADS_UNDER_ASAN();
  constexpr size_t kBlock = 4096;
  const std::string data = event_data(6 << 20, 4);
  write_both(data);
  for (const char* name : {"big.dat", "big.gz"}) {
    SCOPED_TRACE(name);
    dir.write("disc.info", std::string("1 ") + name + " 4096");
    Session session(0);
    int new_file = 0;
    const std::string before = blocks(session, 10, kBlock);
    if (!session.source().reads_ahead()) GTEST_SKIP() << "no reading thread";
    std::fflush(nullptr);
    DescriptorLimit limit;  // no descriptor free: the child cannot open the file again
    const pid_t child = fork();
    if (child == 0) {
      std::string rest;
      while (const char* block = session.source().get_block(&new_file)) rest.append(block, kBlock);
      const std::string delivered = before + rest;
      const bool prefix =
          rest.size() < data.size() - before.size() && data.compare(0, delivered.size(), delivered) == 0;
      const bool reported = session.out() == msg::opened(name) + msg::read_error(name, std::strerror(EMFILE));
      _exit(prefix && reported ? 0 : 1);
    }
    limit.restore();
    ASSERT_GE(child, 0);
    std::string rest;
    while (const char* block = session.source().get_block(&new_file)) rest.append(block, kBlock);
    EXPECT_EQ(before + rest, data);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child gave other blocks or messages";
  }
}

// A reader that lends views of memory of its own, as its pattern says
// at each lend(), and keeps account of them.  Every view is a copy of the
// stream's bytes made for that loan; once given back it is overwritten,
// as a decoder's output memory is by what it decodes next, so that bytes
// used after their give-back show.  The first break of the protocol found
// is told in account().violation.
class LendingReader final : public disc::Reader {
 public:
  // What the reader does at a lend(): lends up to `size` bytes (0: as
  // many as asked); or, not lending, has `size` bytes read first (0: none
  // will be lent soon).
  struct Step {
    bool lend;
    size_t size;
  };
  using Pattern = Step (*)(int call, int on_loan);

  // `stream` is the data, of which the first `first_end` bytes are there
  // at first; the rest comes once a read has found that end, as a file
  // grows.  A lend() numbered `gate_call` waits until the ring stops
  // (watch(nullptr)) before it does its work.
  LendingReader(const std::string& stream, size_t first_end, Pattern pattern, int gate_call)
      : stream_(stream), end_(first_end), pattern_(pattern), gate_call_(gate_call) {}

  size_t read(char* out, size_t n) override {
    const Call call(this);
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t got = std::min(n, end_ - at_);
    std::memcpy(out, stream_.data() + at_, got);
    at_ += got;
    to_read_first_ -= std::min(to_read_first_, got);
    if (got < n) end_ = stream_.size();
    ++chunks_;
    return got;
  }

  size_t lend(size_t n, const char** data) override {
    const Call call(this);
    *data = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    if (lend_calls_ == gate_call_) {
      in_gate_ = true;
      if (!gate_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_; }))
        fault("the lend() held until the ring stopped was never let go");
    }
    ++lend_calls_;
    if (to_read_first_) fault("lend() before the bytes it said to read first were read");
    const Step step = pattern_(lend_calls_ - 1, static_cast<int>(on_loan_.size()));
    const size_t size = std::min({n, step.size ? step.size : n, end_ - at_});
    if (!step.lend || !size) {
      to_read_first_ = step.lend ? 0 : size;
      return to_read_first_;
    }
    views_.emplace_back(new char[size]);
    char* view = views_.back().get();
    std::memcpy(view, stream_.data() + at_, size);
    at_ += size;
    on_loan_[view] = size;
    lent_views_.insert(view);
    most_on_loan_ = std::max(most_on_loan_, on_loan_.size());
    ++lent_;
    ++chunks_;
    *data = view;
    return size;
  }

  void give_back(const char* data, size_t size) override {
    const Call call(this);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto view = on_loan_.find(data);
    if (view == on_loan_.end() || view->second != size) {
      fault("a give-back of a view not on loan (never lent, given back already, or of another size)");
      return;
    }
    std::memset(const_cast<char*>(data), 0x5a, size);
    on_loan_.erase(view);
    ++returned_;
  }

  void watch(disc::ReadProgress* progress) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!progress) stopping_ = true;
    gate_.notify_all();
  }

  const char* error() const override { return nullptr; }
  bool error_drops_read() const override { return false; }
  int fd() const override { return -1; }

  // Whether `data` is one of the views lent, given back already.
  bool given_back(const char* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lent_views_.count(data) && !on_loan_.count(data);
  }
  struct Account {
    int chunks, lent, returned;
    size_t on_loan, most_on_loan;
    bool in_gate;
    std::string violation;  // the first fault found, or empty
  };
  Account account() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string violation = violation_;
    if (overlapped_ && violation.empty()) violation = "the reader was called by two threads at once";
    return {chunks_, lent_, returned_, on_loan_.size(), most_on_loan_, in_gate_, violation};
  }

 private:
  // Marks a call into the reader; calls from two threads at once break
  // the protocol.
  struct Call {
    explicit Call(LendingReader* r) : reader(r) {
      if (reader->callers_.fetch_add(1) != 0) reader->overlapped_ = true;
    }
    ~Call() { reader->callers_.fetch_sub(1); }
    LendingReader* reader;
  };
  void fault(const char* what) {  // mutex_ held
    if (violation_.empty()) violation_ = what;
  }

  const std::string& stream_;
  std::mutex mutex_;  // guards what follows
  std::condition_variable gate_;
  size_t end_;
  size_t at_ = 0;
  size_t to_read_first_ = 0;
  Pattern pattern_;
  int gate_call_;
  int lend_calls_ = 0;
  bool in_gate_ = false;
  bool stopping_ = false;
  int chunks_ = 0;  // lent or read
  int lent_ = 0, returned_ = 0;
  std::map<const char*, size_t> on_loan_;
  std::set<const char*> lent_views_;
  size_t most_on_loan_ = 0;
  std::vector<std::unique_ptr<char[]>> views_;
  std::string violation_;
  std::atomic<int> callers_{0};
  std::atomic<bool> overlapped_{false};
};

// Whether `done` holds within a generous time, looked at every millisecond.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The reading ring, driven as the module drives it, over readers that lend
// some or all of their bytes: the host gets the reader's stream in order,
// a view is never given back while the host may still use it, the ring
// holds no more views at once than its chunks, and every view comes back
// exactly once, whether the ring is stopped with views taken, untaken, or
// being lent.
TEST(ReadAheadLendingTest, EveryLentViewComesBackOnceWhereverTheRingStops) {
  using Step = LendingReader::Step;
  const std::string stream = event_data(9 * disc::kChunkSize + 12345, 6);
  constexpr size_t kSome = ~size_t{0};  // on loan with the ring full: some, as the timing falls
  const struct {
    const char* what;
    LendingReader::Pattern pattern;
    size_t on_loan_when_full;  // views out with the ring full, the host holding one or none
  } patterns[] = {
      {"every chunk lent whole", [](int, int) { return Step{true, 0}; }, disc::kChunks},
      {"nothing lent", [](int, int) { return Step{false, 0}; }, 0},
      {"lent, and copied after 300000 bytes read first, by turns",
       [](int call, int) { return call % 2 ? Step{false, 300000} : Step{true, 0}; }, 2},
      {"small views of uneven sizes",
       [](int call, int) { return Step{true, 4096 + static_cast<size_t>(call % 5) * 3001}; }, disc::kChunks},
      {"lent while fewer than two are out, else 65536 bytes read first",
       [](int, int on_loan) { return on_loan < 2 ? Step{true, 0} : Step{false, 65536}; }, kSome},
  };
  constexpr int kToTheEnd = -1;
  const struct {
    const char* what;
    int taken;  // chunks taken before the stop
    bool in_lend;
    bool grows;
  } stops[] = {
      {"before a chunk is taken, the ring full", 0, false, false},
      {"holding the first chunk, the ring full", 1, false, false},
      {"holding the third chunk, the ring full", 3, false, false},
      {"while the worker is in a lend()", 0, true, false},
      {"at the end of the data", kToTheEnd, false, false},
      {"at the end of data that grew once the ring had found its end", kToTheEnd, false, true},
  };
  disc::ReadAhead ring;  // one for all the readers, as for the entries of a list
  for (const auto& p : patterns) {
    for (const auto& s : stops) {
      SCOPED_TRACE(std::string(p.what) + "; stopped " + s.what);
      LendingReader reader(stream, s.grows ? stream.size() - 2 * disc::kChunkSize - 777 : stream.size(),
                           p.pattern, s.in_lend ? 2 : -1);
      ASSERT_TRUE(ring.start(&reader));
      std::string taken;
      for (int i = 0; i != s.taken; ++i) {
        const disc::Chunk chunk = ring.next();
        taken.append(chunk.data, chunk.size);
        EXPECT_FALSE(reader.given_back(chunk.data)) << "chunk " << i << " was given back while the host used it";
        if (chunk.last) {  // the host reads on itself, as the module does
          char block[4096];
          const size_t got = reader.read(block, sizeof block);
          taken.append(block, got);
          if (got < sizeof block) break;
          ring.resume();
        }
      }
      if (s.taken != kToTheEnd) {
        const int full = s.taken == 0 ? disc::kChunks : s.taken - 1 + disc::kChunks;
        EXPECT_TRUE(eventually([&] { return s.in_lend ? reader.account().in_gate : reader.account().chunks >= full; }))
            << "the ring did not fill";
        const size_t on_loan = reader.account().on_loan;
        if (p.on_loan_when_full == kSome || s.in_lend) EXPECT_EQ(on_loan > 0, p.on_loan_when_full > 0);
        else EXPECT_EQ(on_loan, p.on_loan_when_full);
      }
      ring.stop();
      const LendingReader::Account account = reader.account();
      EXPECT_EQ(account.violation, "");
      EXPECT_EQ(account.on_loan, 0u) << "views not given back";
      EXPECT_EQ(account.returned, account.lent);
      EXPECT_EQ(account.lent > 0, p.on_loan_when_full > 0);
      EXPECT_LE(account.most_on_loan, static_cast<size_t>(disc::kChunks));
      if (s.taken == kToTheEnd) EXPECT_TRUE(taken == stream) << taken.size() << " bytes, not the stream's";
      else EXPECT_TRUE(stream.compare(0, taken.size(), taken) == 0) << "the bytes taken are not the stream's";
    }
  }
}

// The host's pace is measured on lent chunks shorter than the ring's (a
// unit's output to its end), each counted per MiB: a host that takes 4 ms
// over each quarter MiB is seen at 16 ms per MiB, not left unmeasured.
TEST(ReadAheadLendingTest, HostsPaceIsMeasuredOnShortLentChunks) {
  using Step = LendingReader::Step;
  const std::string stream = event_data(4 * disc::kChunkSize, 7);
  LendingReader reader(stream, stream.size(), [](int, int) { return Step{true, disc::kChunkSize / 4}; }, -1);
  disc::ReadAhead ring;
  ASSERT_TRUE(ring.start(&reader));
  for (int i = 0; i < 8; ++i) {
    const disc::Chunk chunk = ring.next();
    ASSERT_EQ(chunk.size, disc::kChunkSize / 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  ring.next();
  EXPECT_GE(ring.pace()->ns_per_mib.load(), 12u * 1000 * 1000);
  ring.stop();
  EXPECT_EQ(reader.account().violation, "");
}

}  // namespace
}  // namespace disc_test
