// Counting the CPUs the process can use, from fixture trees that stand for
// /proc/self/mountinfo, /proc/self/cgroup and the cgroup file systems.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "base/cpu_count.h"
#include "test_support.h"

namespace disc_test {
namespace {

// Writes `bytes` to `path` below `root`, making the directories on the way.
void write_below(const std::string& root, const std::string& path, const std::string& bytes) {
  // Each pass makes the prefix that ends before one slash, parents first, since mkdir makes a
  // single level: "cg/slurm/cpu.max" gives cg, then cg/slurm. Its result is ignored because
  // several files of a case share directories, and the later calls then fail with EEXIST. `root`
  // itself must exist already.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir((root + "/" + path.substr(0, slash)).c_str(), 0755);
  write_file(root + "/" + path, bytes);
}

// Every "@" in `text` replaced by `dir`.
std::string with_dir(std::string text, const std::string& dir) {
  // The search restarts at the front after each replacement, so `dir` must not contain "@" itself,
  // or the loop would not end.
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
  return text;
}

// A machine with both kinds of hierarchy, as systemd's hybrid layout mounts
// them (with the optional fields that real mountinfo lines carry): v2 at
// @/unified, v1's cpu controller (with cpuacct) at @/cpu, and a v1
// hierarchy of cpuacct alone at @/cpuacct, listed first.
const char kHybridMounts[] =
    "25 30 0:22 / /proc rw,nosuid - proc proc rw\n"
    "36 27 0:32 / @ rw,relatime shared:9 - tmpfs tmpfs rw,mode=755\n"
    "38 36 0:34 / @/cpuacct rw,relatime shared:12 - cgroup cgroup rw,cpuacct\n"
    "37 36 0:33 / @/cpu rw,relatime shared:11 master:3 - cgroup cgroup rw,cpu,cpuacct\n"
    "46 36 0:42 / @/unified rw,relatime shared:10 - cgroup2 cgroup2 rw,nsdelegate\n";
// The cpuacct line stands before the one for cpu,cpuacct, so a mere substring search for "cpu"
// would take the wrong hierarchy. The "0::" line gives the v2 group.
const char kHybridGroups[] =
    "4:memory:/job/task\n"
    "3:cpuacct:/job/task\n"
    "2:cpu,cpuacct:/job/task\n"
    "0::/job/task\n";

// v2 alone, at @/cg.
const char kV2Mounts[] = "30 1 0:26 / @/cg rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw\n";
// Three levels deep, so that a case can set a limit on the group itself and on either of two
// ancestors.
const char kV2Groups[] = "0::/slurm/job7/step0\n";

// The expected count is the smaller of the affinity and the tightest quota found from the group up
// to the mount point. A quota is divided by its period and rounded up: 250000 / 100000 is 2.5 and
// gives 3, and 50000 / 100000 gives 1. Entries that are malformed, incomplete or without a limit
// leave the affinity as it is.
TEST(CpuCountTest, AffinityAndCgroupQuotas) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* what;
    // "@" stands for the case's scratch directory; null means that no mountinfo file is written.
    const char* mounts;
    const char* groups;
    // Paths relative to the scratch directory, each with the file's contents.
    Files files;
    // 0 stands for an unknown affinity, for which the answer is still 1, not 0.
    int affinity;
    int expected;
  } cases[] = {
      {"v2 limit", kV2Mounts, kV2Groups, {{"cg/slurm/job7/step0/cpu.max", "200000 100000\n"}}, 15, 2},
      {"v2 limit rounded up", kV2Mounts, kV2Groups, {{"cg/slurm/job7/step0/cpu.max", "150000 100000\n"}}, 15, 2},
      {"v2 max", kV2Mounts, kV2Groups, {{"cg/slurm/job7/step0/cpu.max", "max 100000\n"}}, 15, 15},
      {"v2 parent stricter than the child",
       kV2Mounts,
       kV2Groups,
       {{"cg/slurm/job7/step0/cpu.max", "800000 100000\n"},
        {"cg/slurm/job7/cpu.max", "max 100000\n"},
        {"cg/slurm/cpu.max", "300000 100000\n"}},
       15,
       3},
      {"v2 child stricter than the parent",
       kV2Mounts,
       kV2Groups,
       {{"cg/slurm/job7/step0/cpu.max", "50000 100000\n"}, {"cg/slurm/job7/cpu.max", "400000 100000\n"}},
       15,
       1},
      {"v2 limit above the affinity", kV2Mounts, kV2Groups, {{"cg/slurm/job7/step0/cpu.max", "400000 100000\n"}}, 3,
       3},
      {"v2 malformed or zero period",
       kV2Mounts,
       kV2Groups,
       {{"cg/slurm/job7/step0/cpu.max", "200000\n"}, {"cg/slurm/job7/cpu.max", "200000 0\n"},
        {"cg/slurm/cpu.max", "2x 100000\n"}},
       15,
       15},
      {"v2 group directory missing", kV2Mounts, kV2Groups, {}, 6, 6},
      {"v2 mounted with the container's group as its root",
       "30 1 0:26 /docker/abc @/cg rw - cgroup2 cgroup2 rw\n",
       "0::/docker/abc/inner\n",
       {{"cg/inner/cpu.max", "100000 100000\n"}, {"cg/cpu.max", "200000 100000\n"}},
       15,
       1},
      {"v2 group outside the mount's root",
       "30 1 0:26 /docker/abc @/cg rw - cgroup2 cgroup2 rw\n",
       "0::/docker/abcd\n",
       {{"cg/cpu.max", "200000 100000\n"}},
       15,
       15},
      {"v2 mount point with a blank",
       "30 1 0:26 / @/c\\040g rw - cgroup2 cgroup2 rw\n",
       "0::/a\n",
       {{"c g/a/cpu.max", "100000 100000\n"}},
       15,
       1},
      {"v1 quota", kHybridMounts, kHybridGroups,
       {{"cpu/job/task/cpu.cfs_quota_us", "250000\n"}, {"cpu/job/task/cpu.cfs_period_us", "100000\n"}}, 15, 3},
      {"v1 no limit", kHybridMounts, kHybridGroups,
       {{"cpu/job/task/cpu.cfs_quota_us", "-1\n"}, {"cpu/job/task/cpu.cfs_period_us", "100000\n"}}, 15, 15},
      {"v1 parent's quota",
       kHybridMounts,
       kHybridGroups,
       {{"cpu/job/task/cpu.cfs_quota_us", "-1\n"},
        {"cpu/job/task/cpu.cfs_period_us", "100000\n"},
        {"cpu/job/cpu.cfs_quota_us", "200000\n"},
        {"cpu/job/cpu.cfs_period_us", "100000\n"}},
       15,
       2},
      {"v1 period missing", kHybridMounts, kHybridGroups, {{"cpu/job/task/cpu.cfs_quota_us", "200000\n"}}, 15, 15},
      {"v1 only the cpu controller's hierarchy counts",
       kHybridMounts,
       kHybridGroups,
       {{"cpuacct/job/task/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/job/task/cpu.cfs_period_us", "100000\n"}},
       15,
       15},
      {"v1 and v2 both limit: the smaller",
       kHybridMounts,
       kHybridGroups,
       {{"cpu/job/task/cpu.cfs_quota_us", "400000\n"},
        {"cpu/job/task/cpu.cfs_period_us", "100000\n"},
        {"unified/job/task/cpu.max", "200000 100000\n"}},
       15,
       2},
      {"no cgroup files at all", nullptr, nullptr, {}, 4, 4},
      {"affinity unknown", nullptr, nullptr, {}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop because cases reuse the same paths: a cpu.max of one case must not
    // count in the next.
    ScratchDir dir;
    for (const auto& file : c.files) write_below(dir.path(), file.first, file.second);
    // The escape \040 for a blank stays as it is in the mountinfo text, while the directory made
    // above has a real blank, "c g"; the case passes only if the mount point is unescaped.
    if (c.mounts) write_file(dir.path() + "/mountinfo", with_dir(c.mounts, dir.path()));
    // Written without replacement, as group paths are relative to their hierarchy and hold no "@".
    if (c.groups) write_file(dir.path() + "/cgroup", c.groups);
    // Both paths are passed even when the case wrote neither file, which is how the cases with
    // null texts test files that are absent.
    const std::string mountinfo = dir.path() + "/mountinfo", cgroup = dir.path() + "/cgroup";
    EXPECT_EQ(disc::usable_cpus(c.affinity, mountinfo.c_str(), cgroup.c_str()), c.expected);
  }
}

}  // namespace
}  // namespace disc_test
