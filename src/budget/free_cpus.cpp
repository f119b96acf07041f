/*
 * Turns two readings of the machine's tick counters into a number of CPUs. look() takes a reading
 * through sample(), compares it with the one stored by the previous look and then stores the new
 * one, so the first successful look only sets the baseline. from_run_queue() keeps no state and
 * needs a single read.
 */
#include "budget/free_cpus.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/tuning.h"

namespace disc {
namespace {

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
  // Four fields reach idle, the least the subtraction below needs; absent later fields stay zero
  // and add nothing.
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
  // On 8 CPUs with 5 runnable, 8 - (5 - 2) gives 5.
  return static_cast<double>(cpus) - std::max(0, runnable - 2);
}

double FreeCpus::look() {
  const double wall_now = seconds(CLOCK_MONOTONIC);
  if (wall_ && wall_now - wall_ < kCpuLookInterval) return estimate_;
  uint64_t busy = 0, all = 0;
  double own = 0, wall = 0;
  if (!sample(&busy, &all, &own, &wall)) return estimate_ = -1;
  if (wall_ && all > all_) {
    // At 100 ticks a second, 0.5 s makes 50 ticks: all up by 400 is 8 CPUs, busy up by 250 is 5,
    // and 1 s of own CPU time is 2, so others hold 3 and 5 are free.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK)) * (wall - wall_);
    const double cpus = static_cast<double>(all - all_) / ticks;
    const double others = static_cast<double>(busy - busy_) / ticks - (own - own_) / (wall - wall_);
    estimate_ = cpus - std::max(0.0, others);
  }
  busy_ = busy, all_ = all, own_ = own, wall_ = wall;
  return estimate_;
}

}  // namespace disc
