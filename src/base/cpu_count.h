// How many CPUs the process can really use: the CPUs its affinity mask
// lets it run on, and the CPU time its control groups allow it (a batch
// job or a container limited to two CPUs may still see all of the
// machine's CPUs in its mask).  Reads a few small files; no messages.
#ifndef DISC_CPU_COUNT_H
#define DISC_CPU_COUNT_H

namespace disc {

// The CPUs that the control groups' CPU quotas allow, rounded up, or 0
// when none limits the process.  `mountinfo` names a file in the format of
// /proc/self/mountinfo (where each cgroup hierarchy is mounted) and
// `cgroup` one in the format of /proc/self/cgroup (the process's group in
// each hierarchy).  Under cgroup v2, the cpu.max ("QUOTA PERIOD", or "max
// PERIOD" for no limit) of the process's group and of each ancestor up to
// the mount; under v1, cpu.cfs_quota_us (-1 for no limit) and
// cpu.cfs_period_us of the cpu controller's group and its ancestors.  The
// smallest limit found counts.  A file that is missing, unreadable or
// malformed, and a group outside what its mount shows, set no limit.
int cgroup_cpu_limit(const char* mountinfo, const char* cgroup);

// min(affinity, the limit of cgroup_cpu_limit(mountinfo, cgroup)), at
// least 1; `affinity` below 1 counts as 1.
int usable_cpus(int affinity, const char* mountinfo, const char* cgroup);

// usable_cpus() for this process: its affinity mask (the online CPUs if
// the mask cannot be read) and /proc/self/mountinfo and /proc/self/cgroup.
int usable_cpus();

}  // namespace disc

#endif
