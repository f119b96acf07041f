#include "base/cpu_count.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace disc {
namespace {

// The CPUs a quota of `quota` in every `period` microseconds gives, rounded
// up; 0 (no limit) for anything but two positive numbers.
int cpus_of_quota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = quota / period + (quota % period != 0);
  return static_cast<int>(std::min<long long>(cpus, INT_MAX));
}

// A small file's contents, or "" when it cannot be read.
std::string read_small_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[128];
  const ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

// The decimal number `text` holds (leading white space and one trailing
// line feed allowed), or `none` when it holds something else.
long long number_in(const std::string& text, long long none) {
  const char* start = text.c_str();
  char* end = nullptr;
  const long long value = std::strtoll(start, &end, 10);
  if (end == start || (*end != '\0' && std::strcmp(end, "\n") != 0)) return none;
  return value;
}

// The limit that cgroup v2's cpu.max in `dir` sets: "QUOTA PERIOD", or
// "max PERIOD" for none.
int v2_limit(const std::string& dir) {
  const std::string text = read_small_file(dir + "/cpu.max");
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) return 0;
  return cpus_of_quota(number_in(text.substr(0, blank), 0), number_in(text.substr(blank + 1), 0));
}

// The limit that cgroup v1's cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us in `dir` set.
int v1_limit(const std::string& dir) {
  return cpus_of_quota(number_in(read_small_file(dir + "/cpu.cfs_quota_us"), 0),
                       number_in(read_small_file(dir + "/cpu.cfs_period_us"), 0));
}

// Each line of the file at `path`, handed to `take` until it returns true.
template <class Take>
void for_each_line(const char* path, const Take& take) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) >= 0) {
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    if (take(std::string(line))) break;
  }
  std::free(line);
  std::fclose(file);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

bool has(const std::vector<std::string>& list, const char* item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// mountinfo writes a blank, tab, line feed and backslash in a path as
// "\040", "\011", "\012" and "\134".
std::string unescaped(const std::string& field) {
  const auto octal = [&](size_t i) { return i < field.size() && field[i] >= '0' && field[i] <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Where a cgroup hierarchy is mounted: the directory, and the group of the
// hierarchy that the directory shows (its root; "/" but in a container
// that mounts only its own group).
struct Mount {
  std::string directory;
  std::string root;
};

// The first mount of a cgroup v2 hierarchy (`v2`), or of the v1 hierarchy
// that has the cpu controller; an empty directory when there is none.
Mount find_mount(const char* mountinfo, bool v2) {
  Mount found;
  for_each_line(mountinfo, [&](const std::string& line) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const std::vector<std::string> fields = split(line, ' ');
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) return false;
    const std::string& type = fields[dash + 1];
    const bool wanted = v2 ? type == "cgroup2" : type == "cgroup" && has(split(fields[dash + 3], ','), "cpu");
    if (!wanted) return false;
    found.root = unescaped(fields[3]);
    found.directory = unescaped(fields[4]);
    return true;
  });
  return found;
}

// The process's group in the v2 hierarchy ("0::PATH"), or in the v1
// hierarchy that has the cpu controller ("ID:CONTROLLERS:PATH"); "" when
// the file names none.
std::string find_group(const char* cgroup, bool v2) {
  std::string group;
  for_each_line(cgroup, [&](const std::string& line) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) return false;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool wanted = v2 ? id == "0" && controllers.empty() : has(split(controllers, ','), "cpu");
    if (wanted) group = line.substr(second + 1);
    return wanted;
  });
  return group;
}

// The smallest limit that the process's group in one hierarchy and the
// group's ancestors (as far as the mount shows them) set, or 0.
int hierarchy_limit(const char* mountinfo, const char* cgroup, bool v2) {
  const Mount mount = find_mount(mountinfo, v2);
  std::string group = find_group(cgroup, v2);
  if (mount.directory.empty() || group.empty() || group[0] != '/') return 0;
  // The group's path below the mount's root.
  if (mount.root != "/") {
    const bool below = group.compare(0, mount.root.size(), mount.root) == 0 &&
                       (group.size() == mount.root.size() || group[mount.root.size()] == '/');
    if (!below) return 0;
    group.erase(0, mount.root.size());
  }
  while (!group.empty() && group.back() == '/') group.pop_back();
  int limit = 0;
  for (;;) {
    const std::string dir = mount.directory + group;
    const int here = v2 ? v2_limit(dir) : v1_limit(dir);
    if (here > 0 && (limit == 0 || here < limit)) limit = here;
    if (group.empty()) break;
    group.erase(group.rfind('/'));
  }
  return limit;
}

}  // namespace

int cgroup_cpu_limit(const char* mountinfo, const char* cgroup) {
  const int v2 = hierarchy_limit(mountinfo, cgroup, true);
  const int v1 = hierarchy_limit(mountinfo, cgroup, false);
  if (v2 == 0 || v1 == 0) return std::max(v2, v1);
  return std::min(v2, v1);
}

int usable_cpus(int affinity, const char* mountinfo, const char* cgroup) {
  const int quota = cgroup_cpu_limit(mountinfo, cgroup);
  const int cpus = quota > 0 ? std::min(affinity, quota) : affinity;
  return std::max(cpus, 1);
}

int usable_cpus() {
  cpu_set_t cpus;
  const int affinity = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                                      : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return usable_cpus(affinity, "/proc/self/mountinfo", "/proc/self/cgroup");
}

}  // namespace disc
