#include "gzip/parallel/policy.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "gzip/parallel/parallel_inflate.h"

namespace disc {
namespace {

constexpr double kInterval = 0.03;             // seconds between two looks at the CPU times
// The host must be this much faster (%) than one decoder for the threads
// to start, and to go on: nearer the line they would gain little for the
// CPU time they cost (about twice one decoder's per byte).
constexpr uint64_t kStartMargin = 50;
constexpr uint64_t kKeepMargin = 25;
constexpr uint64_t kWarmUp = 10 << 20;         // output of a parallel phase per thread before its rate
                                               // is measured (about two chunks: the threads' first
                                               // chunks end together),
constexpr uint64_t kMeasured = 16 << 20;       // ... and how much is measured before it is judged
constexpr uint64_t kInOrderSkip = 1 << 20;     // a member's first output, not measured (its pages
                                               // are new then, as are the reading ring's at first)
constexpr uint64_t kInOrderMeasured = 2 << 20; // what one decoder's rate is measured over first
constexpr uint64_t kMustBeFaster = 85;         // the threads' time per byte, at most this % of one decoder's
constexpr uint64_t kFirstHoldOff = 16 << 20;   // output decoded in order after a first stop

double seconds(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

bool FreeCpus::sample(uint64_t* busy, uint64_t* all, double* own, double* wall) const {
  const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "cpu  user nice system idle iowait irq softirq steal ...", in ticks.
  unsigned long long v[8] = {};
  if (std::sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &v[6], &v[7]) < 4)
    return false;
  *all = 0;
  for (unsigned long long x : v) *all += x;
  *busy = *all - v[3] - v[4];
  *own = seconds(CLOCK_PROCESS_CPUTIME_ID);
  *wall = seconds(CLOCK_MONOTONIC);
  return true;
}

double FreeCpus::from_run_queue() {
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  // "load1 load5 load15 runnable/threads last-pid"
  int runnable = 0;
  if (std::sscanf(text, "%*f %*f %*f %d/", &runnable) != 1) return -1;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<double>(cpus) - std::max(0, runnable - 2);
}

double FreeCpus::look() {
  const double wall_now = seconds(CLOCK_MONOTONIC);
  if (wall_ && wall_now - wall_ < kInterval) return estimate_;
  uint64_t busy = 0, all = 0;
  double own = 0, wall = 0;
  if (!sample(&busy, &all, &own, &wall)) return estimate_ = -1;
  if (wall_ && all > all_) {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK)) * (wall - wall_);
    const double cpus = static_cast<double>(all - all_) / ticks;
    const double others = static_cast<double>(busy - busy_) / ticks - (own - own_) / (wall - wall_);
    estimate_ = cpus - std::max(0.0, others);
  }
  busy_ = busy, all_ = all, own_ = own, wall_ = wall;
  return estimate_;
}

void ParallelPolicy::decoded_in_order(size_t bytes, uint64_t ns) {
  in_order_bytes_ += bytes;
  member_bytes_ += bytes;
  if (member_bytes_ <= kInOrderSkip || !pace_ || !pace_->ring_warm.load(std::memory_order_relaxed)) return;
  in_order_time_.add(bytes, ns);
  pace_->decoder_ns_per_mib.store(in_order_time_.ns_per_mib(), std::memory_order_relaxed);
}

void ParallelPolicy::decoded_in_parallel(size_t bytes, uint64_t ns) {
  member_bytes_ += bytes;
  phase_bytes_ += bytes;
  if (phase_bytes_ > kWarmUp * static_cast<uint64_t>(phase_threads_)) parallel_time_.add(bytes, ns);
}

bool ParallelPolicy::decoding_ahead() const {
  return pace_ && pace_->entries_ahead.load(std::memory_order_relaxed);
}

bool ParallelPolicy::host_is_faster(uint64_t margin_percent) const {
  const uint64_t host = pace_ ? pace_->ns_per_mib.load(std::memory_order_relaxed) : 0;
  return host && in_order_time_.bytes >= kInOrderMeasured &&
         host * (100 + margin_percent) < in_order_time_.ns_per_mib() * 100;
}

int ParallelPolicy::threads_to_start(unsigned fill) {
  const ParallelSettings& settings = parallel_settings();
  int threads = 0;
  switch (settings.pace) {
    case ParallelPace::kAlways: threads = threads_; break;
    case ParallelPace::kToggle: threads = fill / settings.toggle_fills % 2 == 0 ? threads_ : 0; break;
    case ParallelPace::kMeasured:
      if (given_up_ || in_order_bytes_ < hold_off_ || !host_is_faster(kStartMargin) || decoding_ahead()) return 0;
      // One CPU stays the host's, one the reading thread's.  In the
      // member's first moments the CPU times cannot tell yet: the run
      // queue does (no thread of this process decodes in parallel then).
      double free = free_cpus_.look();
      if (free < 0) free = FreeCpus::from_run_queue();
      threads = std::min(threads_, static_cast<int>(free) - 1);
      break;
  }
  if (threads < kMinParallelThreads) return 0;
  parallel_time_ = Rate();
  phase_bytes_ = 0;
  phase_threads_ = threads;
  return threads;
}

bool ParallelPolicy::keep_parallel(unsigned fill) {
  const ParallelSettings& settings = parallel_settings();
  switch (settings.pace) {
    case ParallelPace::kAlways: return true;
    case ParallelPace::kToggle: return fill / settings.toggle_fills % 2 == 0;
    case ParallelPace::kMeasured: break;
  }
  if (parallel_time_.bytes >= kMeasured &&
      parallel_time_.ns_per_mib() * 100 > in_order_time_.ns_per_mib() * kMustBeFaster)
    given_up_ = true;
  const double free = free_cpus_.look();
  if (!given_up_ && host_is_faster(kKeepMargin) && !decoding_ahead() && (free < 0 || free - 1 >= kMinParallelThreads))
    return true;
  hold_off_ = hold_off_ ? 2 * hold_off_ : kFirstHoldOff;
  in_order_bytes_ = 0;
  return false;
}

}  // namespace disc
