/*
 * Weighs measured decoding times against each other and asks the thread budget whether a member
 * should move onto threads or come back. The decoded_* calls collect the rates, work() packs what
 * is known of them for the budget, and threads_to_start() and keep_parallel() act on the answer at
 * fill boundaries. The one-decoder rate, the input window and the hold-off carry over from member
 * to member; the verdict that threads are no faster does not.
 */
#include "budget/parallel_policy.h"

#include <algorithm>

#include "base/tuning.h"

namespace disc {

void ParallelPolicy::decoded_in_order(size_t bytes, uint64_t ns, uint64_t read_ns, uint64_t read_bytes) {
  in_order_bytes_ += bytes;
  member_bytes_ += bytes;
  // The division comes first and truncates, so a fill counts as slow from 4 whole ns per byte
  // (4194304 ns per MiB); 3.9 becomes 3 and does not.
  const bool slow = bytes && ns / bytes * (1 << 20) >= kSlowDecoderNsPerMib;
  if (!budget_ || (!slow && (member_bytes_ <= kInOrderSkip || !budget_->ring_warm()))) return;
  in_order_time_.add(bytes, ns);
  window_ns_ += ns;
  window_read_ns_ += read_ns;
  window_read_bytes_ += read_bytes;
  if (window_read_bytes_ >= kInputWindow) {
    // In a window of 600 ms with 100 ms of it spent in reads, 10000 > 9000 marks the input as the
    // bottleneck; that stands until another window fills.
    input_bound_ = window_read_ns_ * 100 > window_ns_ * kInputBoundShare;
    input_measured_ = true;
    window_ns_ = window_read_ns_ = window_read_bytes_ = 0;
  }
  budget_->note_decoder(in_order_time_.ns_per_mib(), input_bound_);
}

void ParallelPolicy::decoded_in_parallel(size_t bytes, uint64_t ns) {
  member_bytes_ += bytes;
  phase_bytes_ += bytes;
  // On 8 threads, about the first 80 MiB of a phase go uncounted.
  if (phase_bytes_ > kWarmUp * static_cast<uint64_t>(phase_threads_)) parallel_time_.add(bytes, ns);
}

void ParallelPolicy::decoded_by_one_thread(uint64_t bytes, uint64_t ns) {
  if (!bytes) return;
  Rate unit;
  unit.add(bytes, ns);
  const uint64_t rate = unit.ns_per_mib();
  if (!units_timed_ || rate < fastest_unit_) fastest_unit_ = rate;
  ++units_timed_;
}

bool ParallelPolicy::decoder_measured() const {
  return in_order_time_.bytes >= kInOrderMeasured ||
         (in_order_time_.ns >= kInOrderMeasuredNs && in_order_time_.ns_per_mib() >= kSlowDecoderNsPerMib);
}

ThreadWork ParallelPolicy::work() const {
  ThreadWork work;
  work.most = threads_;
  // The rate stays 0 while unknown, which threads_allowed() takes as unmeasured.
  if (decoder_measured() && (input_measured_ || !from_device_))
    work.decoder_ns_per_mib = in_order_time_.ns_per_mib();
  // Else, on the threads, the fastest of a unit per thread: a worker's
  // first units cost it more (fresh memory, cold caches, its neighbours'
  // work), up to three times one decoder's in order on pzstd's frames.
  else if (splits_ && phase_threads_ && units_timed_ >= static_cast<uint64_t>(phase_threads_))
    work.decoder_ns_per_mib = fastest_unit_;
  work.input_bound = input_bound_;
  work.splits_at_start = splits_ && !from_device_;
  work.memory_per_thread = kMemoryPerThread;
  return work;
}

int ParallelPolicy::budget_threads(ThreadUse use) const { return budget_ ? budget_->threads(use, work()) : 0; }

int ParallelPolicy::threads_to_start(unsigned fill) {
  const PaceSetting settings = pace_ ? *pace_ : PaceSetting();
  int threads = 0;
  switch (settings.pace) {
    case ParallelPace::kAlways: threads = threads_; break;
    // With toggle_fills at 3, fills 0 to 2 go to the threads and 3 to 5 are in order.
    case ParallelPace::kToggle: threads = fill / settings.toggle_fills % 2 == 0 ? threads_ : 0; break;
    case ParallelPace::kMeasured:
      if (given_up_ || in_order_bytes_ < hold_off_) return 0;
      threads = budget_threads(ThreadUse::kMemberStart);
      break;
  }
  if (threads < kMinParallelThreads) return 0;
  // Started before anything was measured, the threads are held to the
  // start's bar once it is (a test's pace is no measure).
  started_unmeasured_ = settings.pace == ParallelPace::kMeasured &&
                        (!work().decoder_ns_per_mib || !budget_ || !budget_->host_ns_per_mib());
  parallel_time_ = Rate();
  phase_bytes_ = 0;
  phase_threads_ = threads;
  return threads;
}

bool ParallelPolicy::keep_parallel(unsigned fill) {
  const PaceSetting settings = pace_ ? *pace_ : PaceSetting();
  switch (settings.pace) {
    case ParallelPace::kAlways: return true;
    case ParallelPace::kToggle: return fill / settings.toggle_fills % 2 == 0;
    case ParallelPace::kMeasured: break;
  }
  // With one decoder at 4000000 ns per MiB, threads that need more than 3400000 are given up for
  // the rest of the member.
  if (parallel_time_.bytes >= kParallelMeasured && decoder_measured() &&
      parallel_time_.ns_per_mib() * 100 > in_order_time_.ns_per_mib() * kMustBeFaster)
    given_up_ = true;
  ThreadUse use = ThreadUse::kMemberGoOn;
  if (started_unmeasured_ && work().decoder_ns_per_mib && budget_ && budget_->host_ns_per_mib()) {
    use = ThreadUse::kMemberStart;
    started_unmeasured_ = false;
  }
  if (!given_up_ && budget_threads(use)) return true;
  // Successive stops ask for 16, 32, then 64 MiB of output in order, counted from the zero set
  // below.
  hold_off_ = hold_off_ ? 2 * hold_off_ : kFirstHoldOff;
  in_order_bytes_ = 0;
  return false;
}

}  // namespace disc
