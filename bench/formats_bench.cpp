// Decoding speed of the formats besides gzip through the module's logic,
// against each format's own tool decoding the same file to /dev/null, in
// the shapes the tools write: files that split into independent parts
// (zstd frames from pzstd, xz blocks from xz -T4, every bzip2 file) and
// files that do not (one zstd frame, one xz block, lz4).  The data: event
// data (as the main benchmark's), made once in DATA_DIR and kept, as are
// the compressed files.  Every measurement runs in a fresh process, the
// page cache warm; each round takes the tools and the module's settings
// in turn, each round starting one later, and the table gives the medians
// of the MB/s of output and of the ratios within a round.  The module
// runs with DISC_THREADS 1, 8 and the CPUs this process may use ("all"),
// in blocks of 16 KiB, with no host work; the tool on one thread and, for
// a shape that its tool decodes on threads, on 8.
//
// The bars, marked MISSED (exit status 1) where a median falls below: at
// 8 threads, a shape that splits at least as fast as its tool on 8
// threads (1.0), one that does not at 0.9 of its tool.  Then, for the
// shapes that split, a host that works on each block as long as one
// thread took to decode it: 8 threads against 1, whose CPU time must stay
// within 1.1 times one thread's (the thread budget keeps the threads
// from taking what the host needs).  Last, lists of 50 files of 16 MiB
// in each format, each file as the tool writes it on one thread (one
// zstd frame, one xz block, one bzip2 stream, one lz4 frame): entries
// decoded ahead, 8 threads against 1, must read at least 3 times as fast.
// A tool that is not installed skips its shapes.
//
// usage: formats_bench DATA_DIR [MIB] [SHAPE ...]   (default 256 MiB;
// shapes: zstd, zstd-frames, xz, xz-blocks, bzip2, lz4; lists-zstd,
// lists-xz, lists-bzip2, lists-lz4)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "event_data.h"
#include "base/cpu_count.h"
#include "formats/formats.h"
#include "module/block_source.h"

extern char** environ;

namespace {

struct Shape {
  const char* name;
  const char* suffix;                 // of the compressed file's name
  std::vector<const char*> compress;  // the tool, to stdout
  std::vector<const char*> decode;    // ... on one thread, to stdout
  std::vector<const char*> decode_8;  // ... on 8 threads (empty: it has none)
};

const Shape kShapes[] = {
    {"zstd", ".zst", {"zstd", "-q", "-c"}, {"zstd", "-dc"}, {}},
    {"zstd-frames", ".frames.zst", {"pzstd", "-q", "-p", "4", "-c"}, {"zstd", "-dc"}, {"pzstd", "-d", "-q", "-p", "8", "-c"}},
    {"xz", ".block.xz", {"xz", "-T1", "-6", "-c"}, {"xz", "-dc", "-T1"}, {}},
    {"xz-blocks", ".xz", {"xz", "-T4", "-6", "-c"}, {"xz", "-dc", "-T1"}, {"xz", "-dc", "-T8"}},
    {"bzip2", ".bz2", {"bzip2", "-c"}, {"bzip2", "-dc"}, {"lbzip2", "-d", "-n", "8", "-c"}},
    {"lz4", ".lz4", {"lz4", "-q", "-c"}, {"lz4", "-dc"}, {}},
};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool tool_found(const char* tool) {
  const std::string command = std::string("command -v ") + tool + " > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Starts `args` with standard input from `in` and output to `out`; its
// process, or -1.
pid_t start_tool(const std::vector<const char*>& args, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool tool_ended_well(pid_t pid) {
  int status = -1;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `args` with standard input from `in` and output to `out`; its wall
// time, or -1 when it fails.
double run_tool(const std::vector<const char*>& args, const std::string& in, const std::string& out) {
  const double start = now();
  return tool_ended_well(start_tool(args, in, out)) ? now() - start : -1;
}

// The module's logic over a list of `names`, in a fresh process with
// DISC_THREADS as given (null: unset), the host working `work_ns` on each
// block; its wall time, or -1 when it does not deliver `bytes`, and in
// `*cpu` (when given) its CPU time, user and system.
double run_module(const std::vector<std::string>& names, const char* threads, long long bytes, double work_ns = 0,
                  double* cpu = nullptr) {
  const double start = now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (threads) setenv("DISC_THREADS", threads, 1);
    else unsetenv("DISC_THREADS");
    setenv("DISC_FORMATS", "all", 1);
    FILE* list = std::fopen("disc.info", "w");
    if (!list) _exit(3);
    std::fprintf(list, "%zu\n", names.size());
    for (const std::string& name : names) std::fprintf(list, "%s 16384\n", name.c_str());
    std::fclose(list);
    FILE* messages = std::fopen("/dev/null", "w");
    int word = 0, *word_pointer = &word;
    disc::BlockSource source("disc.info", messages, messages, &word_pointer);
    int new_file = 0;
    long long total = 0;
    while (source.get_block(&new_file)) {
      total += 16384;
      if (work_ns > 0)  // the host's work: as long as decoding the block on one thread took
        for (const double until = now() + work_ns * 1e-9; now() < until;) {
        }
    }
    _exit(total == bytes / 16384 * 16384 ? 0 : 1);
  }
  int status = -1;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (cpu) *cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? now() - start : -1;
}

long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void warm(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char buffer[1 << 16];
  while (file.read(buffer, sizeof buffer)) {
  }
}

constexpr int kListFiles = 50;
constexpr long long kListFileBytes = 16LL << 20;

// The list's files, "lists/K.dat" and each compressed as `f` compresses,
// made once (as many tools at once as there are CPUs) and kept; their
// names, or none when a tool fails.
std::vector<std::string> list_files(const Shape& f) {
  mkdir("lists", 0755);
  std::vector<std::string> plain, packed;
  for (int i = 0; i < kListFiles; ++i) {
    plain.push_back("lists/" + std::to_string(i) + ".dat");
    packed.push_back(plain.back() + f.suffix);
  }
  if (file_size(plain.back()) != kListFileBytes) {
    std::fprintf(stderr, "formats_bench: making %d files of 16 MiB\n", kListFiles);
    const std::string data = disc::event_data(static_cast<size_t>(kListFiles * kListFileBytes), 11);
    for (int i = 0; i < kListFiles; ++i)
      std::ofstream(plain[i], std::ios::binary).write(data.data() + i * kListFileBytes, kListFileBytes);
  }
  const size_t at_once = static_cast<size_t>(std::max(1, disc::usable_cpus()));
  std::vector<pid_t> running;
  bool made = true;
  for (int i = 0; i < kListFiles; ++i) {
    if (file_size(packed[i]) > 0) continue;
    if (running.size() == at_once) made = tool_ended_well(running.front()) && made, running.erase(running.begin());
    running.push_back(start_tool(f.compress, plain[i], packed[i]));
  }
  for (pid_t pid : running) made = tool_ended_well(pid) && made;
  if (!made) {
    for (const std::string& name : packed) unlink(name.c_str());
    packed.clear();
  }
  for (const std::string& name : packed) warm(name);
  return packed;
}

// A list of 50 files of `f`'s format read at DISC_THREADS 1, 8 and unset,
// in turn; the medians of the speeds against one thread.  Missed where 8
// threads are under 3 times one thread.
bool list_row(const Shape& f, int rounds) {
  const std::vector<std::string> names = list_files(f);
  if (names.empty()) {
    std::fprintf(stderr, "formats_bench: %s cannot compress\n", f.compress[0]);
    return false;
  }
  const long long bytes = kListFiles * kListFileBytes;
  const char* const settings[] = {"1", "8", nullptr};
  std::vector<double> mbs_1, against_1[2];
  for (int round = 0; round < rounds; ++round) {
    double seconds[3] = {};
    for (int i = 0; i < 3; ++i) {
      const int k = (round + i) % 3;
      seconds[k] = run_module(names, settings[k], bytes);
    }
    if (*std::min_element(seconds, seconds + 3) < 0) {
      std::fprintf(stderr, "formats_bench: lists-%s: a run failed\n", f.name);
      return false;
    }
    mbs_1.push_back(bytes / seconds[0] / 1e6);
    against_1[0].push_back(seconds[0] / seconds[1]);
    against_1[1].push_back(seconds[0] / seconds[2]);
  }
  const bool missed = median(against_1[0]) < 3.0;
  std::printf("lists-%-6s  %10.0f  %9.2f  %7.2f%s\n", f.name, median(mbs_1), median(against_1[0]), median(against_1[1]),
              missed ? "  MISSED (3.0 at 8 threads)" : "");
  std::fflush(stdout);
  return !missed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: formats_bench DATA_DIR [MIB] [SHAPE ...]\n");
    return 2;
  }
  const std::string dir = argv[1];
  int first_format = 2;
  long long mib = 256;
  if (argc > 2 && std::atoll(argv[2]) > 0) mib = std::atoll(argv[2]), first_format = 3;
  std::vector<std::string> wanted(argv + first_format, argv + argc);
  mkdir(dir.c_str(), 0755);
  if (chdir(dir.c_str()) != 0) return 2;
  const long long bytes = mib << 20;
  const std::string data = "events-" + std::to_string(mib) + ".dat";
  if (file_size(data) != bytes) {
    std::fprintf(stderr, "formats_bench: making %s\n", data.c_str());
    std::ofstream(data, std::ios::binary) << disc::event_data(static_cast<size_t>(bytes), 7);
  }
  constexpr int kRounds = 5;
  const std::string all = std::to_string(std::max(1, disc::usable_cpus()));
  std::printf("shape        ratio  tool MB/s  tool-8 MB/s  1 thread  8 threads  all (%s)  8/tool  8/tool-8  all/tool\n",
              all.c_str());
  bool met = true;
  std::map<std::string, double> host_work;  // shapes that split: one thread's MB/s
  for (const Shape& f : kShapes) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), f.name) == wanted.end()) continue;
    const bool has_8 = !f.decode_8.empty() && tool_found(f.decode_8[0]);
    const char* extension = std::strrchr(f.suffix, '.');
    if (!tool_found(f.compress[0]) || !tool_found(f.decode[0]) ||
        !(disc::formats_built() & disc::format_bit(disc::format_marked(extension)))) {
      std::printf("%-11s  skipped: %s not installed, or the module built without it\n", f.name, f.compress[0]);
      continue;
    }
    const std::string packed = data + f.suffix;
    if (file_size(packed) <= 0 && run_tool(f.compress, data, packed) < 0) {
      std::fprintf(stderr, "formats_bench: %s cannot compress\n", f.compress[0]);
      return 1;
    }
    warm(packed);
    // What each round runs, in turn: the tool, on 8 threads, the module on 1, 8 and all.
    constexpr int kRuns = 5;
    std::vector<double> mbs[kRuns], ratio_8, ratio_8_8, ratio_all;
    for (int round = 0; round < kRounds; ++round) {
      double seconds[kRuns] = {};
      for (int i = 0; i < kRuns; ++i) {
        switch ((round + i) % kRuns) {
          case 0: seconds[0] = run_tool(f.decode, packed, "/dev/null"); break;
          case 1: seconds[1] = has_8 ? run_tool(f.decode_8, packed, "/dev/null") : 1; break;
          case 2: seconds[2] = run_module({packed}, "1", bytes); break;
          case 3: seconds[3] = run_module({packed}, "8", bytes); break;
          case 4: seconds[4] = run_module({packed}, all.c_str(), bytes); break;
        }
      }
      if (*std::min_element(seconds, seconds + kRuns) < 0) {
        std::fprintf(stderr, "formats_bench: %s: a run failed\n", f.name);
        return 1;
      }
      for (int i = 0; i < kRuns; ++i) mbs[i].push_back(bytes / seconds[i] / 1e6);
      ratio_8.push_back(seconds[0] / seconds[3]);
      ratio_8_8.push_back(seconds[1] / seconds[3]);
      ratio_all.push_back(seconds[0] / seconds[4]);
    }
    const double bar = has_8 ? 1.0 : 0.9;
    const double judged = has_8 ? median(ratio_8_8) : median(ratio_8);
    const bool missed = judged < bar;
    met = met && !missed;
    char tool_8[32] = "-", against_8[32] = "-";
    if (has_8) {
      std::snprintf(tool_8, sizeof tool_8, "%.0f", median(mbs[1]));
      std::snprintf(against_8, sizeof against_8, "%.2f", median(ratio_8_8));
    }
    std::printf("%-11s  %5.2f  %9.0f  %11s  %8.0f  %9.0f  %8.0f  %6.2f  %8s  %8.2f%s\n", f.name,
                static_cast<double>(bytes) / static_cast<double>(file_size(packed)), median(mbs[0]), tool_8,
                median(mbs[2]), median(mbs[3]), median(mbs[4]), median(ratio_8), against_8, median(ratio_all),
                missed ? (has_8 ? "  MISSED (1.0 of tool-8)" : "  MISSED (0.9 of tool)") : "");
    std::fflush(stdout);
    if (has_8) host_work[f.name] = median(mbs[2]);
  }
  // A host as slow as one decoder: the threads would only take CPU from
  // it, and the budget must keep the CPU near one thread's.
  if (!host_work.empty())
    std::printf("\nhost work per block as long as one thread's decoding: 8 threads against 1\n"
                "shape        speed  CPU time\n");
  for (const auto& shape : host_work) {
    const std::string packed = data + std::find_if(std::begin(kShapes), std::end(kShapes), [&](const Shape& f) {
                                        return shape.first == f.name;
                                      })->suffix;
    const double work_ns = 16384 / (shape.second * 1e6) * 1e9;
    std::vector<double> speed, cpu;
    for (int round = 0; round < 3; ++round) {
      double seconds[2], cpus[2];
      for (int i = 0; i < 2; ++i) {
        const int k = (round + i) % 2;
        seconds[k] = run_module({packed}, k ? "8" : "1", bytes, work_ns, &cpus[k]);
      }
      if (seconds[0] < 0 || seconds[1] < 0) return 1;
      speed.push_back(seconds[0] / seconds[1]);
      cpu.push_back(cpus[1] / cpus[0]);
    }
    const bool missed = median(cpu) > 1.1;
    met = met && !missed;
    std::printf("%-11s  %5.2f  %8.2f%s\n", shape.first.c_str(), median(speed), median(cpu),
                missed ? "  MISSED (CPU at most 1.1 of one thread's)" : "");
    std::fflush(stdout);
  }
  // Lists of many files of one frame, block or stream each: entries
  // decoded ahead.
  bool list_head = false;
  for (const Shape& f : kShapes) {
    const std::string name = std::string("lists-") + f.name;
    const bool one_part = name != "lists-zstd-frames" && name != "lists-xz-blocks";
    if (!one_part || (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end())) continue;
    const char* extension = std::strrchr(f.suffix, '.');
    if (!tool_found(f.compress[0]) || !(disc::formats_built() & disc::format_bit(disc::format_marked(extension)))) continue;
    if (!list_head)
      std::printf("\n%d files of 16 MiB, each of one part: against DISC_THREADS=1\n"
                  "list          1 thread MB/s  8 threads  default\n", kListFiles);
    list_head = true;
    met = list_row(f, kRounds) && met;
  }
  return met ? 0 : 1;
}
