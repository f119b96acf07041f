// When decoding one gzip member on several threads pays, judged as the
// member is read: only while the host is clearly faster than one decoder
// (it would wait for the data otherwise), only on CPUs that the rest of
// the machine leaves free, and only while the threads really deliver
// faster than one decoder did.
#ifndef DISC_PARALLEL_POLICY_H
#define DISC_PARALLEL_POLICY_H

#include <cstddef>
#include <cstdint>

#include "budget/host_pace.h"

namespace disc {

// CPUs the process could put to work: the machine's CPUs less those that
// other processes kept busy since the last look (from the system's CPU
// times, and this process's own).
class FreeCpus {
 public:
  // The estimate, renewed when at least kInterval has passed since the
  // last look; negative until two looks lie that far apart (or when the
  // system's CPU times cannot be read).
  double look();
  // The CPUs that the run queue leaves free at this moment, this
  // process's two threads (the host's and the reading thread) left out;
  // negative when the system does not tell.  Before any thread of the
  // process decodes, it is good enough to begin with.
  static double from_run_queue();

 private:
  bool sample(uint64_t* busy, uint64_t* all, double* own, double* wall) const;
  uint64_t busy_ = 0, all_ = 0;  // the machine's CPU ticks at the last look
  double own_ = 0, wall_ = 0;    // this process's CPU seconds and the time then
  double estimate_ = -1;
};

class ParallelPolicy {
 public:
  // Decoding on at most `threads` threads.
  void set_threads(int threads) { threads_ = threads; }
  // The host's pace (null, as at first: no one measures it, and a member
  // is decoded in order unless a test setting says otherwise).
  void set_pace(const HostPace* pace) { pace_ = pace; }
  // A new member: whether parallel decoding paid in the last is forgotten.
  // One that is `large` enough to go to the threads has the CPUs looked at
  // now, so that the free ones are known when the host's pace is.
  void new_member(bool large) {
    given_up_ = false;
    member_bytes_ = 0;
    if (large) free_cpus_.look();
  }

  // What reading took: `bytes` of output in `ns`, in order or in parallel.
  void decoded_in_order(size_t bytes, uint64_t ns);
  void decoded_in_parallel(size_t bytes, uint64_t ns);

  // In order, at the start of fill number `fill` of a member: the threads
  // to decode the rest on, or 0 to go on in order.
  int threads_to_start(unsigned fill);
  // A parallel phase began, and ended (the host's pace tells of it).
  void phase_started() {
    if (pace_) pace_->decoding_in_parallel.fetch_add(1, std::memory_order_relaxed);
  }
  void phase_ended() {
    if (pace_) pace_->decoding_in_parallel.fetch_sub(1, std::memory_order_relaxed);
  }
  // In parallel, at fill number `fill`: false when decoding in order is to
  // take over again.  After a verdict that the threads are no faster than
  // one decoder, the member stays in order; after any other stop, decoding
  // stays in order for a while (twice as long after each), so that a pace
  // near the line does not start and stop the threads again and again.
  bool keep_parallel(unsigned fill);

 private:
  bool host_is_faster(uint64_t margin_percent) const;
  bool decoding_ahead() const;  // the next entries are being decoded ahead

  // Output and the time it took.
  struct Rate {
    uint64_t bytes = 0, ns = 0;
    void add(uint64_t more_bytes, uint64_t more_ns) { bytes += more_bytes, ns += more_ns; }
    uint64_t ns_per_mib() const { return bytes ? ns / bytes * (1 << 20) + ns % bytes * (1 << 20) / bytes : 0; }
  };

  int threads_ = 0;               // the most threads to decode on
  const HostPace* pace_ = nullptr;
  Rate in_order_time_;            // one decoder's, in this entry (a member's first MiB left out)
  Rate parallel_time_;            // the threads', in this phase (after its start)
  uint64_t member_bytes_ = 0;     // output of this member so far
  uint64_t phase_bytes_ = 0;      // output of this parallel phase so far
  int phase_threads_ = 0;         // ... and the threads it runs on
  bool given_up_ = false;         // the threads were no faster in this member
  uint64_t hold_off_ = 0;         // output to decode in order after a stop
  uint64_t in_order_bytes_ = 0;   // ... decoded in order since
  FreeCpus free_cpus_;
};

}  // namespace disc

#endif
