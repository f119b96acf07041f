// The monotonic clock and a thread's CPU time in nanoseconds, for the
// rates and paces measured while reading.
#ifndef DISC_CLOCK_H
#define DISC_CLOCK_H

#include <time.h>

#include <cstdint>

namespace disc {

inline uint64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The calling thread's CPU time in nanoseconds: what its own work took,
// its waits for a CPU left out.
inline uint64_t thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace disc

#endif
