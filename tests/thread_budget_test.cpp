// The thread budget: how many threads may work, judged from made-up facts
// (the rules), and the process's own facts at work (one CPU allowed, the
// descriptors short).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ahead/entries_ahead.h"
#include "base/tuning.h"
#include "budget/thread_budget.h"
#include "event_data.h"
#include "gzip/parallel/parallel_inflate.h"
#include "test_support.h"

namespace disc_test {
namespace {

using disc::BudgetFacts;
using disc::ThreadUse;
using disc::ThreadWork;

constexpr uint64_t kMiB = 1 << 20;

TEST(ThreadBudgetTest, Rules) {
  // A host at 1 ms per MiB against one decoder at 3 ms: clearly faster.
  ThreadWork member;
  member.most = 8;
  member.decoder_ns_per_mib = 3000000;
  member.memory_per_thread = disc::kMemoryPerThread;
  BudgetFacts idle;
  idle.usable_cpus = 15;
  idle.free_cpus = 15;
  idle.host_ns_per_mib = 1000000;
  idle.memory_available = 16ull << 30;
  ThreadWork ahead = member;
  ahead.memory_per_thread = 0;
  ahead.memory_fixed = 128 * kMiB;
  ahead.descriptors_fixed = 1;
  ahead.descriptors_per_thread = 1;

  struct Case {
    const char* what;
    ThreadUse use;
    ThreadWork work;
    BudgetFacts facts;
    int threads;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, ThreadUse use, int threads, auto&& change) {
    Case c{what, use, use == ThreadUse::kEntriesAhead ? ahead : member, idle, threads};
    change(c.work, c.facts);
    cases.push_back(c);
  };
  const ThreadUse start = ThreadUse::kMemberStart, go_on = ThreadUse::kMemberGoOn, entries = ThreadUse::kEntriesAhead;
  add("an idle machine: DISC_THREADS", start, 8, [](ThreadWork&, BudgetFacts&) {});
  add("DISC_THREADS is a bound, not a promise", start, 5, [](ThreadWork& w, BudgetFacts&) { w.most = 5; });
  add("fewer than three threads do not pay", start, 0, [](ThreadWork& w, BudgetFacts&) { w.most = 2; });
  add("the host's pace not measured", start, 0, [](ThreadWork&, BudgetFacts& f) { f.host_ns_per_mib = 0; });
  add("one decoder's not measured", start, 0, [](ThreadWork& w, BudgetFacts&) { w.decoder_ns_per_mib = 0; });
  add("the host slower than one decoder", start, 0, [](ThreadWork&, BudgetFacts& f) { f.host_ns_per_mib = 4000000; });
  // A member known to split waits for neither measure, but is judged by both once known.
  add("known to split, nothing measured", start, 8, [](ThreadWork& w, BudgetFacts& f) {
    w.splits_at_start = true, w.decoder_ns_per_mib = 0, f.host_ns_per_mib = 0;
  });
  add("known to split, the host's pace not measured", go_on, 8, [](ThreadWork& w, BudgetFacts& f) {
    w.splits_at_start = true, f.host_ns_per_mib = 0;
  });
  add("known to split, the host slower than one decoder", go_on, 0, [](ThreadWork& w, BudgetFacts& f) {
    w.splits_at_start = true, f.host_ns_per_mib = 4000000;
  });
  add("known to split, three CPUs free", start, 0, [](ThreadWork& w, BudgetFacts& f) {
    w.splits_at_start = true, w.decoder_ns_per_mib = 0, f.free_cpus = 3.9;
  });
  add("known to split, the input the bottleneck", start, 0, [](ThreadWork& w, BudgetFacts&) {
    w.splits_at_start = true, w.decoder_ns_per_mib = 0, w.input_bound = true;
  });
  // 2.2 ms against 3 ms: faster, but within the margin to start ...
  add("the host within the margin", start, 0, [](ThreadWork&, BudgetFacts& f) { f.host_ns_per_mib = 2200000; });
  // ... and outside the lower one to go on.
  add("the host within the margin, going on", go_on, 8, [](ThreadWork&, BudgetFacts& f) { f.host_ns_per_mib = 2200000; });
  add("the host within the margin, ahead", entries, 0, [](ThreadWork&, BudgetFacts& f) { f.host_ns_per_mib = 2200000; });
  add("one CPU allowed (affinity or quota)", start, 0, [](ThreadWork&, BudgetFacts& f) { f.usable_cpus = 1; });
  add("one CPU allowed, going on", go_on, 0, [](ThreadWork&, BudgetFacts& f) { f.usable_cpus = 1; });
  add("one CPU allowed, ahead", entries, 0, [](ThreadWork&, BudgetFacts& f) { f.usable_cpus = 1; });
  add("a quota of four CPUs: one stays the host's", start, 3, [](ThreadWork&, BudgetFacts& f) { f.usable_cpus = 4; });
  add("four CPUs left free by the machine", start, 3, [](ThreadWork&, BudgetFacts& f) { f.free_cpus = 4.5; });
  add("three left free", start, 0, [](ThreadWork&, BudgetFacts& f) { f.free_cpus = 3.9; });
  add("free CPUs not known", start, 0, [](ThreadWork&, BudgetFacts& f) { f.free_cpus = -1; });
  add("ahead, two CPUs stay ours", entries, 3, [](ThreadWork&, BudgetFacts& f) { f.free_cpus = 5; });
  add("ahead, four free", entries, 0, [](ThreadWork&, BudgetFacts& f) { f.free_cpus = 4; });
  add("entries are decoded ahead", start, 0, [](ThreadWork&, BudgetFacts& f) { f.other_use = true; });
  add("a member is split", entries, 0, [](ThreadWork&, BudgetFacts& f) { f.other_use = true; });
  add("the input is the bottleneck", start, 0, [](ThreadWork& w, BudgetFacts&) { w.input_bound = true; });
  add("the input is the bottleneck, going on", go_on, 0, [](ThreadWork& w, BudgetFacts&) { w.input_bound = true; });
  add("the input is the bottleneck, ahead", entries, 0, [](ThreadWork& w, BudgetFacts&) { w.input_bound = true; });
  // Half of what is available: 64 MiB, four threads of 16 MiB.
  add("memory for four threads", start, 4, [](ThreadWork&, BudgetFacts& f) { f.memory_available = 128 * kMiB; });
  add("memory for two", start, 0, [](ThreadWork&, BudgetFacts& f) { f.memory_available = 64 * kMiB; });
  add("memory not known", start, 8, [](ThreadWork&, BudgetFacts& f) { f.memory_available = 0; });
  add("memory short of what ahead holds", entries, 0, [](ThreadWork&, BudgetFacts& f) { f.memory_available = 200 * kMiB; });
  // Descriptors: the reserve, the list's own and one per worker.
  add("ulimit -n 5", entries, 0, [](ThreadWork&, BudgetFacts& f) { f.descriptors_left = 1; });
  add("descriptors for four workers", entries, 4, [](ThreadWork&, BudgetFacts& f) {
    f.descriptors_left = disc::kDescriptorReserve + 1 + 4;
  });
  add("the list open already", entries, 5, [](ThreadWork& w, BudgetFacts& f) {
    w.descriptors_fixed = 0;
    f.descriptors_left = disc::kDescriptorReserve + 5;
  });
  add("no descriptor limit", entries, 8, [](ThreadWork&, BudgetFacts& f) { f.descriptors_left = -1; });
  add("a member holds no descriptor of its own", start, 8, [](ThreadWork&, BudgetFacts& f) { f.descriptors_left = 1; });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(disc::threads_allowed(c.use, c.work, c.facts), c.threads);
  }
}

// The sanitizers' runtime tests memory through a pipe of its own: with no
// descriptor left it reports faults that are not there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A list of `count` gzip entries of event data, and what they hold.
std::string write_gzip_list(const ScratchDir& dir, int count, size_t size) {
  std::string list = std::to_string(count) + "\n", data;
  for (int i = 0; i < count; ++i) {
    const std::string name = "e" + std::to_string(i) + ".gz";
    const std::string entry = event_data(size, static_cast<uint32_t>(i + 1));
    dir.write(name, gzip(entry));
    list += name + " 4096\n";
    data += whole_blocks(entry, 4096);
  }
  dir.write("disc.info", list);
  return data;
}

// Runs `body` in a child process and expects it to exit with status 0;
// its own checks say what failed, on standard error.
template <typename Body>
void in_child(Body body) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(body());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With one CPU allowed, DISC_THREADS=8 starts no thread at all: the
// host's thread reads, as it would with DISC_THREADS=0 (before, the
// machine's free CPUs let a member be split and entries decoded ahead,
// all on the one CPU).
TEST(ThreadBudgetTest, OneCpuAllowedReadsInTheHostsThread) {
  ScratchDir dir;
  const std::string expected = write_gzip_list(dir, 4, 6 << 20);
  ThreadsSetting threads("8");
  in_child([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return 0;  // nothing to try
#ifdef DISC_HAVE_ISAL
    const disc::ParallelCounts parallel_before = disc::parallel_counts();
#endif
    const disc::EntriesAheadCounts ahead_before = disc::entries_ahead_counts();
    Session session(0);
    std::string data;
    int new_file = 0;
    while (const char* block = session.source().get_block(&new_file)) data.append(block, 4096);
    int failed = 0;
    if (data != expected) failed |= 1, std::fprintf(stderr, "other data: %zu bytes\n", data.size());
    if (session.source().reads_ahead()) failed |= 2, std::fprintf(stderr, "a reading thread\n");
#ifdef DISC_HAVE_ISAL
    if (disc::parallel_counts().started != parallel_before.started) failed |= 4, std::fprintf(stderr, "split\n");
#endif
    if (disc::entries_ahead_counts().decoded != ahead_before.decoded) failed |= 8, std::fprintf(stderr, "ahead\n");
    return failed;
  });
}

// Under `ulimit -n 5` the host has just the descriptors it needs: every
// thread setting reads what reading in the host's thread reads.
TEST(ThreadBudgetTest, FiveDescriptorsReadWhatTheHostsThreadReads) {
  if (kSanitized) GTEST_SKIP() << "no descriptor is left for the sanitizers' own";
  ScratchDir dir;
  write_gzip_list(dir, 6, 1 << 20);
  auto summary = [&](const char* threads) {
    const ProcessRun run = run_process(
        {"/bin/bash", "-c",
         // The descriptors the test's runner left open closed, so that
         // only 0, 1 and 2 are: the host has just two more.
         std::string("exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- && ulimit -n 5 && DISC_THREADS=") + threads + " exec " +
             DISC_HOST_PATH + " -C ."});
    return run.err.substr(0, run.err.find(" bytes, "));  // the summary, the time left out
  };
  const std::string in_order = summary("0");
  EXPECT_NE(in_order.find("6 read"), std::string::npos) << in_order;
  for (const char* threads : {"1", "3", "8"}) EXPECT_EQ(summary(threads), in_order) << "DISC_THREADS=" << threads;
}

// Decoding ahead holds the one descriptor the host needs next: the host's
// open, refused, takes it back and the entry is read.
TEST(ThreadBudgetTest, HostOutOfDescriptorsTakesThemBackFromEntriesAhead) {
  if (kSanitized) GTEST_SKIP() << "no descriptor is left for the sanitizers' own";
  ScratchDir dir;
  const std::string expected = write_gzip_list(dir, 3, 1 << 20);
  disc::ParallelSettings settings;
  settings.pace = disc::ParallelPace::kAlways;  // decoded ahead, whatever the budget
  disc::set_parallel_settings(settings);
  ThreadsSetting threads("3");
  in_child([&] {
    Session session(0);
    // The list's descriptor and one more: the host's data file, or the
    // list's own description that decoding ahead opens first.
    const int lowest = open("/dev/null", O_RDONLY);
    close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest + 2), static_cast<rlim_t>(lowest + 2)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    std::string data;
    int new_file = 0;
    while (const char* block = session.source().get_block(&new_file)) data.append(block, 4096);
    if (data != expected) {
      std::fprintf(stderr, "%zu bytes where the list holds %zu\n%s", data.size(), expected.size(), session.out().c_str());
      return 1;
    }
    return 0;
  });
  disc::set_parallel_settings({});
}

}  // namespace
}  // namespace disc_test
