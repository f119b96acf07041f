// What threads may cost, decided in one place for every user of threads:
// a gzip member decoded on several threads, the entries decoded ahead of
// the host, and any later user.  Threads pay only while the host would
// otherwise wait for its data: while it takes the data clearly faster than
// one decoder makes it, while the input comes faster than one decoder
// takes it, and only on CPUs that this process may use (its affinity mask
// and its cgroup's quota) and that the rest of the machine leaves free,
// with the memory and the descriptors they hold to spare.  An explicit
// DISC_THREADS=N is the upper bound, never a promise to start N.
//
// The judgement itself is a pure function (threads_allowed) of the facts,
// so that every rule can be tried with made-up facts; ThreadBudget gathers
// the facts of this process as it runs.
#ifndef DISC_BUDGET_THREAD_BUDGET_H
#define DISC_BUDGET_THREAD_BUDGET_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "budget/free_cpus.h"
#include "budget/host_pace.h"

namespace disc {

// What the threads would do.
enum class ThreadUse {
  kMemberStart,   // decode a member on several threads, from now on
  kMemberGoOn,    // ... go on doing so (a lower bar: no starting and stopping near the line)
  kEntriesAhead,  // decode the next entries while the reading thread decodes this one
};

// The work asked for, as its user knows it.
struct ThreadWork {
  int most = 0;                     // threads at most (DISC_THREADS)
  uint64_t decoder_ns_per_mib = 0;  // one decoder's time on this data (0: not measured yet)
  bool input_bound = false;         // the input comes slower than one decoder takes it
  // The member is known to split from its start (its units found, or
  // listed by its index): until the host's pace and one decoder's rate are
  // both known, the threads need not wait for them; the CPUs and the
  // memory still decide.
  bool splits_at_start = false;
  uint64_t memory_fixed = 0;        // bytes the work holds whatever its threads
  uint64_t memory_per_thread = 0;   // ... and for each thread
  int descriptors_fixed = 0;        // descriptors it holds whatever its threads
  int descriptors_per_thread = 0;   // ... and for each thread
};

// What the budget judges from.
struct BudgetFacts {
  int usable_cpus = 1;            // CPUs this process may use (affinity mask, cgroup quota)
  double free_cpus = -1;          // CPUs the rest of the machine leaves free (negative: not known)
  uint64_t host_ns_per_mib = 0;   // the host's own time per MiB taken (0: not measured)
  bool other_use = false;         // another use holds the threads now
  uint64_t memory_available = 0;  // bytes the system can still give (0: not known)
  long descriptors_left = -1;     // descriptors free below the limit (negative: not known)
};

// The threads that may work for `use` (0: none; never fewer than
// kMinThreads otherwise).
int threads_allowed(ThreadUse use, const ThreadWork& work, const BudgetFacts& facts);

// Whether a host taking a MiB in `host_ns` is clearly faster than one
// decoder making it in `decoder_ns` (for `use`'s bar).
bool host_outruns_decoder(ThreadUse use, uint64_t host_ns, uint64_t decoder_ns);

class ThreadBudget {
 public:
  // `pace`: the host's, as the reading ring measures it (null: not
  // measured, and no threads pay unless a test setting says so).
  explicit ThreadBudget(const HostPace* pace = nullptr);
  void watch_host(const HostPace* pace) { pace_ = pace; }
  ~ThreadBudget();
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // The threads `work` may have now for `use`, gathered from the system
  // (CPU times at most every few tens of milliseconds).  Any thread may ask.
  int threads(ThreadUse use, const ThreadWork& work);

  // The host's pace and whether the ring's pages are warm (its own
  // reading then times the reader alone).
  uint64_t host_ns_per_mib() const;
  bool ring_warm() const;

  // What the last gzip reader measured of one decoder on this host's data:
  // for users that have not measured it themselves (entries ahead).
  void note_decoder(uint64_t ns_per_mib, bool input_bound);
  uint64_t decoder_ns_per_mib() const { return decoder_ns_per_mib_.load(std::memory_order_relaxed); }
  bool input_bound() const { return input_bound_.load(std::memory_order_relaxed); }

  // A use takes the threads, and gives them back: members split and
  // entries decoded ahead never hold their memory and CPUs at once.
  void member_split(bool begins) { members_split_.fetch_add(begins ? 1 : -1, std::memory_order_relaxed); }
  void entries_ahead(bool on) { entries_ahead_.store(on, std::memory_order_relaxed); }

  // For tests: the facts judged from are `facts` (while not null), as
  // if the system had told them.
  void use_facts(const BudgetFacts* facts) { facts_ = facts; }

  // The bytes that threads may hold in all now: kMemoryShare of what the
  // system can still give (of a test's facts, while set); 0 when it does
  // not tell.  For a library that sizes its own threads' buffers.
  uint64_t memory_for_threads() const;

  // The CPU times looked at, so that the free CPUs are known a look's
  // interval from now.
  void look_at_cpus();
  // The CPUs this process may use (its affinity mask and cgroup quota, as
  // counted at set-up; 1 until told).
  void set_usable_cpus(int cpus) { usable_cpus_ = cpus; }

 private:
  const HostPace* pace_;
  int usable_cpus_ = 1;
  std::atomic<uint64_t> decoder_ns_per_mib_{0};
  std::atomic<bool> input_bound_{false};
  std::atomic<int> members_split_{0};
  std::atomic<bool> entries_ahead_{false};
  const BudgetFacts* facts_ = nullptr;       // a test's
  uint64_t memory_now() const;
  mutable pthread_mutex_t mutex_;            // guards free_cpus_ and the memory last read
  FreeCpus free_cpus_;
  mutable uint64_t memory_read_ = 0;         // what the system could still give at the last read
  mutable uint64_t memory_read_at_ = 0;      // ... and when (now_ns(); 0: never)
};

}  // namespace disc

#endif
