// How many CPUs the rest of the machine leaves free, from the system's
// CPU times (two looks apart) or, before they can tell, the run queue.
#ifndef DISC_BUDGET_FREE_CPUS_H
#define DISC_BUDGET_FREE_CPUS_H

#include <cstdint>

namespace disc {

// CPUs the process could put to work: the machine's CPUs less those that
// other processes kept busy since the last look (from the system's CPU
// times, and this process's own).
class FreeCpus {
 public:
  // The estimate, renewed when at least kCpuLookInterval has passed since
  // the last look; negative until two looks lie that far apart (or when
  // the system's CPU times cannot be read).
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

}  // namespace disc

#endif
