// When one member of compressed data (a gzip member, an xz, zstd, bzip2
// or lz4 file) is decoded on several threads, judged as it is read: one
// decoder's rate and the input's measured in order, the thread budget
// asked (budget/thread_budget.h), and the threads kept only while they
// really deliver faster than one decoder did.
#ifndef DISC_PARALLEL_POLICY_H
#define DISC_PARALLEL_POLICY_H

#include <cstddef>
#include <cstdint>

#include "budget/thread_budget.h"

namespace disc {

// How the reader decides when to decode in parallel.
enum class ParallelPace {
  kMeasured,  // from the host's pace, one decoder's rate and the free CPUs
  kAlways,    // from each member's start, as if the host always waited
  kToggle,    // for tests: in parallel from a member's start for toggle_fills
              // fills, then in order for as many, and so on
};
struct PaceSetting {
  ParallelPace pace = ParallelPace::kMeasured;
  unsigned toggle_fills = 1;  // kToggle: fills per phase
};

class ParallelPolicy {
 public:
  // The pace to follow: `setting`, which outlives the policy and may be
  // changed by tests between members (null, as at first: kMeasured).
  void set_pace(const PaceSetting* setting) { pace_ = setting; }
  // Decoding on at most `threads` threads.
  void set_threads(int threads) { threads_ = threads; }
  // The budget to ask, which knows the host's pace (null, as at first: no
  // one measures it, and a member is decoded in order unless a test
  // setting says otherwise).
  void set_budget(ThreadBudget* budget) { budget_ = budget; }
  // A new member: whether parallel decoding paid in the last is forgotten.
  // One that is `large` enough to go to the threads has the CPUs looked at
  // now, so that the free ones are known when the host's pace is; when its
  // bytes are not in the page cache (`from_device`), the threads wait until
  // the device's pace is known too.  One known to split from its start
  // (`splits`: its units found, or listed by its index) may go to the
  // threads at once, before one decoder's rate and the host's pace are
  // known, where the CPUs allow: its units are not decoded in order first,
  // and nothing is decoded twice.  Once both are known, it is held
  // to the bar for starting, then to the lower one for going on.
  void new_member(bool large, bool from_device, bool splits = false) {
    given_up_ = false;
    member_bytes_ = 0;
    from_device_ = from_device;
    splits_ = splits;
    units_timed_ = fastest_unit_ = 0;
    if (large && budget_) budget_->look_at_cpus();
  }

  // What reading took: `bytes` of output in `ns`, in order (`read_ns` of
  // it waiting for the file's reads of `read_bytes`) or in parallel.
  void decoded_in_order(size_t bytes, uint64_t ns, uint64_t read_ns, uint64_t read_bytes);
  void decoded_in_parallel(size_t bytes, uint64_t ns);
  // In parallel: one thread took `ns` to decode `bytes` of output alone
  // (a unit).  Where one decoder was not measured in order, the fastest of
  // as many units as there are threads stands for its rate.
  void decoded_by_one_thread(uint64_t bytes, uint64_t ns);

  // In order, at the start of fill number `fill` of a member: the threads
  // to decode the rest on, or 0 to go on in order.
  int threads_to_start(unsigned fill);
  // A parallel phase began, and ended (the budget records it: no entry is
  // decoded ahead meanwhile).
  void phase_started() {
    if (budget_) budget_->member_split(true);
  }
  void phase_ended() {
    if (budget_) budget_->member_split(false);
  }
  // In parallel, at fill number `fill`: false when decoding in order is to
  // take over again.  After a verdict that the threads are no faster than
  // one decoder, the member stays in order; after any other stop, decoding
  // stays in order for a while (twice as long after each), so that a pace
  // near the line does not start and stop the threads again and again.
  bool keep_parallel(unsigned fill);
  // This phase began before the host's pace and one decoder's rate were
  // known, and has not been judged by them yet.
  bool awaiting_judgement() const { return started_unmeasured_; }

 private:
  ThreadWork work() const;     // the member's, as far as measured
  bool decoder_measured() const;  // one decoder's rate is known well enough to judge by
  int budget_threads(ThreadUse use) const;

  // Output and the time it took.
  struct Rate {
    uint64_t bytes = 0, ns = 0;
    void add(uint64_t more_bytes, uint64_t more_ns) { bytes += more_bytes, ns += more_ns; }
    uint64_t ns_per_mib() const { return bytes ? ns / bytes * (1 << 20) + ns % bytes * (1 << 20) / bytes : 0; }
  };

  const PaceSetting* pace_ = nullptr;
  int threads_ = 0;               // the most threads to decode on
  ThreadBudget* budget_ = nullptr;
  Rate in_order_time_;            // one decoder's, in this entry (a member's first MiB left out)
  Rate parallel_time_;            // the threads', in this phase (after its start)
  uint64_t member_bytes_ = 0;     // output of this member so far
  uint64_t phase_bytes_ = 0;      // output of this parallel phase so far
  int phase_threads_ = 0;         // ... and the threads it runs on
  bool given_up_ = false;         // the threads were no faster in this member
  uint64_t hold_off_ = 0;         // output to decode in order after a stop
  uint64_t in_order_bytes_ = 0;   // ... decoded in order since
  // The input, measured in order over windows of kInputWindow file bytes.
  bool from_device_ = false;      // the member's bytes were not in the page cache
  bool splits_ = false;           // the member is known to split from its start
  bool started_unmeasured_ = false;  // this phase began before the host and one decoder were measured
  uint64_t units_timed_ = 0;      // units timed on the threads, in this member
  uint64_t fastest_unit_ = 0;     // ... the fastest's time per MiB
  bool input_measured_ = false;   // a window has been measured
  bool input_bound_ = false;      // ... and its reads took more than kInputBoundShare of the time
  uint64_t window_ns_ = 0, window_read_ns_ = 0, window_read_bytes_ = 0;  // the window so far
};

}  // namespace disc

#endif
