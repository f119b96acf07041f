#include "budget/thread_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/scoped_lock.h"
#include "base/tuning.h"

namespace disc {
namespace {

// The bytes the system can still give ("MemAvailable"), or 0 when it
// does not tell.
uint64_t memory_available() {
  const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* line = std::strstr(text, "MemAvailable:");
  unsigned long long kib = 0;
  if (!line || std::sscanf(line, "MemAvailable: %llu kB", &kib) != 1) return 0;
  return static_cast<uint64_t>(kib) << 10;
}

// Descriptors free below the soft limit: the limit less the lowest free
// descriptor (descriptors are handed out lowest first, so those below it
// are in use); negative when there is no limit or it cannot be told.
long descriptors_left() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest < 0) return errno == EMFILE || errno == ENFILE ? 0 : -1;
  close(lowest);
  return static_cast<long>(limit.rlim_cur) - lowest;
}

}  // namespace

bool host_outruns_decoder(ThreadUse use, uint64_t host_ns, uint64_t decoder_ns) {
  const uint64_t margin = use == ThreadUse::kMemberGoOn ? kHostMargin / 2 : kHostMargin;
  return host_ns && decoder_ns && host_ns * (100 + margin) < decoder_ns * 100;
}

int threads_allowed(ThreadUse use, const ThreadWork& work, const BudgetFacts& facts) {
  if (work.most < kMinParallelThreads || facts.other_use || work.input_bound) return 0;
  const bool unmeasured = !facts.host_ns_per_mib || !work.decoder_ns_per_mib;
  if (!(work.splits_at_start && unmeasured) && !host_outruns_decoder(use, facts.host_ns_per_mib, work.decoder_ns_per_mib))
    return 0;
  if (facts.free_cpus < 0) return 0;
  // One CPU stays the host's; decoding ahead, one more the reading
  // thread's, which decodes the entry the host is reading meanwhile.
  const int reserved = use == ThreadUse::kEntriesAhead ? 2 : 1;
  const double cpus = std::min(static_cast<double>(facts.usable_cpus), facts.free_cpus) - reserved;
  int threads = std::min(work.most, static_cast<int>(cpus));
  if (facts.memory_available) {
    const uint64_t room = facts.memory_available * kMemoryShare / 100;
    while (threads > 0 && work.memory_fixed + static_cast<uint64_t>(threads) * work.memory_per_thread > room)
      --threads;
  }
  if (facts.descriptors_left >= 0 && (work.descriptors_fixed || work.descriptors_per_thread)) {
    const long spare = facts.descriptors_left - kDescriptorReserve - work.descriptors_fixed;
    if (spare < 0) threads = 0;
    else if (work.descriptors_per_thread) threads = static_cast<int>(std::min<long>(threads, spare / work.descriptors_per_thread));
  }
  return threads < kMinParallelThreads ? 0 : threads;
}

ThreadBudget::ThreadBudget(const HostPace* pace) : pace_(pace) {
  pthread_mutex_init(&mutex_, nullptr);
}

ThreadBudget::~ThreadBudget() { pthread_mutex_destroy(&mutex_); }

void ThreadBudget::look_at_cpus() {
  Lock lock(&mutex_);
  free_cpus_.look();
}

uint64_t ThreadBudget::host_ns_per_mib() const {
  if (facts_) return facts_->host_ns_per_mib;
  return pace_ ? pace_->ns_per_mib.load(std::memory_order_relaxed) : 0;
}

bool ThreadBudget::ring_warm() const { return pace_ && pace_->ring_warm.load(std::memory_order_relaxed); }

void ThreadBudget::note_decoder(uint64_t ns_per_mib, bool input_bound) {
  decoder_ns_per_mib_.store(ns_per_mib, std::memory_order_relaxed);
  input_bound_.store(input_bound, std::memory_order_relaxed);
}

// What the system can still give, read again once kCpuLookInterval has
// passed: a reader in order asks at each fill while the threads could pay,
// and reading the system's memory figures each time cost a one-frame zstd
// file a fifth of its speed.
uint64_t ThreadBudget::memory_now() const {
  const uint64_t at = now_ns();
  Lock lock(&mutex_);
  if (!memory_read_at_ || at - memory_read_at_ >= static_cast<uint64_t>(kCpuLookInterval * 1e9)) {
    memory_read_ = memory_available();
    memory_read_at_ = at;
  }
  return memory_read_;
}

uint64_t ThreadBudget::memory_for_threads() const {
  return (facts_ ? facts_->memory_available : memory_now()) * kMemoryShare / 100;
}

int ThreadBudget::threads(ThreadUse use, const ThreadWork& work) {
  if (facts_) return threads_allowed(use, work, *facts_);
  BudgetFacts facts;
  facts.usable_cpus = usable_cpus_;
  facts.host_ns_per_mib = host_ns_per_mib();
  facts.other_use = use == ThreadUse::kEntriesAhead ? members_split_.load(std::memory_order_relaxed) > 0
                                                    : entries_ahead_.load(std::memory_order_relaxed);
  // The cheap rules first: most calls end here, with no file read.
  facts.free_cpus = usable_cpus_;
  if (!threads_allowed(use, work, facts)) return 0;
  {
    Lock lock(&mutex_);
    facts.free_cpus = free_cpus_.look();
  }
  // Before two looks can tell, the run queue does for a start (no thread
  // of this process decodes in parallel then): a member's threads, or the
  // entries-ahead workers while none is at work (else, on a list of small
  // files, entries went by in order while the second look was due); going
  // on, an estimate not known yet stops nothing.
  const bool start = use == ThreadUse::kMemberStart ||
                     (use == ThreadUse::kEntriesAhead && !entries_ahead_.load(std::memory_order_relaxed));
  if (facts.free_cpus < 0 && start) facts.free_cpus = FreeCpus::from_run_queue();
  if (facts.free_cpus < 0 && use == ThreadUse::kMemberGoOn) facts.free_cpus = usable_cpus_;
  if (work.memory_fixed || work.memory_per_thread) facts.memory_available = memory_now();
  if (work.descriptors_fixed || work.descriptors_per_thread) facts.descriptors_left = descriptors_left();
  return threads_allowed(use, work, facts);
}

}  // namespace disc
