// Throughput of the module's logic, printed as ratios.  Every measurement
// runs in a fresh process, after the page cache has been warmed (or, for
// the cold runs, after the data file's pages have been dropped), with
// DISC_THREADS set in that process before the module's logic starts.  The
// exported functions only forward to the same logic.  The cases:
//   loops     read in the host's thread against hand-written fread and
//             gzread loops over the same files (on one CPU)
//   ahead     read ahead in the module's thread against read in the
//             host's thread, with and without host work, and cold
//   parallel  one gzip member on 2, 4 and 8 threads against one, on the
//             events and the logs
//   threads   no host work, every kind of data (events, CSV records, log
//             lines, prose): the default, 3, 8 and (with more) all the CPUs'
//             threads against one
//   hostwork  host work as long as reading with DISC_THREADS=1: the
//             default against it, on the events and the logs
//   batch     as many disc-host processes at once as there are CPUs,
//             each reading a gzip event file of MIB / 4: the default
//             against DISC_THREADS=1, the whole batch's wall time
//   lists     the event data as 16 MiB and as 4 MiB gzip files (50 and
//             200 of them at 512 MiB): 8 threads and the default against 1
//   replay    every kind of data read again with the window index a first
//             read left (DISC_INDEX): 8 and all the CPUs' threads against
//             one and against the same threads without the index; the
//             first read that keeps the index against one that does not;
//             and the index's size as a share of the compressed file
// loops and ahead give the best of several rounds taken alternately; the
// other tables the medians, over rounds that take the settings in turn, of
// the ratios to the baseline of the same round (speed, and CPU time: user
// and system of the whole process), each setting's peak resident size,
// and the decodes per output byte where a member was decoded in parallel
// (dec/B: every chunk decoder's output over the chunks' output given out).
// A ratio that misses its bar is marked and makes the exit status 1.
// The data are generated (tools/event_data.h, tools/text_data.h) into
// DATA_DIR on the first run of a size and kept.
//
// usage: disc_bench DATA_DIR [MIB] [CASE ...]   (default 512 MiB of each
// kind of data; no case: all of them)
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "module/block_source.h"
#ifdef DISC_HAVE_ISAL
#include "gzip/parallel/parallel_inflate.h"
#endif
#include "event_data.h"
#include "text_data.h"

namespace {

int debug_word = 0;
constexpr int kRounds = 9;

struct Result {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time, all threads
  long long bytes = 0;
  long peak_kib = 0;       // maximum resident size of the process
  double decodes = 0;      // decodes per byte of what was decoded in parallel (0: none)
};

double cpu_seconds(int who) {
  rusage usage;
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process's CPU time and that of the children it has waited for (the
// batch's hosts).
double cpu_seconds() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

// Hand-written loops and the serial module run on one CPU: no migration.
void pin_to_one_cpu() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
}

// Runs `body` in a child process; its result comes back through a pipe.
Result in_child(const std::function<long long()>& body) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(2);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    Result result;
    result.bytes = body();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpu_seconds = cpu_seconds() - cpu_start;
    rusage self, children;
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    result.peak_kib = std::max(self.ru_maxrss, children.ru_maxrss);
#ifdef DISC_HAVE_ISAL
    const disc::ParallelCounts counts = disc::parallel_counts();
    if (counts.given_out) result.decodes = static_cast<double>(counts.decoded) / static_cast<double>(counts.given_out);
#endif
    if (write(fds[1], &result, sizeof result) != sizeof result) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  Result result;
  const bool got = read(fds[0], &result, sizeof result) == sizeof result;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "disc_bench: a measurement failed\n");
    std::exit(1);
  }
  return result;
}

long long fread_loop(const std::string& path, size_t blocksize) {
  pin_to_one_cpu();
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) std::exit(3);
  std::vector<char> block(blocksize);
  long long total = 0;
  while (std::fread(block.data(), 1, blocksize, file) == blocksize) total += static_cast<long long>(blocksize);
  std::fclose(file);
  return total;
}

long long gzread_loop(const std::string& path, unsigned blocksize) {
  pin_to_one_cpu();
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) std::exit(3);
  std::vector<char> block(blocksize);
  long long total = 0;
  while (gzread(file, block.data(), blocksize) == static_cast<int>(blocksize)) total += blocksize;
  gzclose(file);
  return total;
}

// A sort host's work on a block: a histogram of its 16-bit words, over
// `passes` times the block (a fraction of it, or more than once).
unsigned histogram(const char* block, int blocksize, double passes) {
  static unsigned counts[65536];
  const size_t words = static_cast<size_t>(blocksize) / 2;
  const size_t todo = static_cast<size_t>(passes * static_cast<double>(words));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block);
  for (size_t i = 0, at = 0; i < todo; ++i, at = at + 1 == words ? 0 : at + 1)
    ++counts[bytes[2 * at] | bytes[2 * at + 1] << 8];
  return counts[0];
}

// How the module is run in a measurement.
struct ModuleRunSettings {
  disc::GzipReader reader = disc::kDefaultGzipReader;
  const char* threads = "0";  // DISC_THREADS; nullptr: unset, the module's default
  double work = 0;            // histogram passes over each block
  bool pin = false;           // on one CPU
  int entries = 1;            // the file, this many times in the list
  std::string index;          // DISC_INDEX (empty: unset)
};

void set_threads(const char* threads) {
  if (threads)
    setenv("DISC_THREADS", threads, 1);
  else
    unsetenv("DISC_THREADS");
}

// The module's logic, a fresh instance over a list of `names` (relative to
// `dir`), each `settings.entries` times.
long long module_loop(const std::string& dir, const std::vector<std::string>& names, int blocksize,
                      const ModuleRunSettings& settings) {
  if (settings.pin) pin_to_one_cpu();
  set_threads(settings.threads);
  if (settings.index.empty())
    unsetenv("DISC_INDEX");
  else
    setenv("DISC_INDEX", settings.index.c_str(), 1);
  if (chdir(dir.c_str()) != 0) std::exit(3);
  FILE* list = std::fopen("disc.info", "w");
  if (!list) std::exit(3);
  std::fprintf(list, "%zu\n", names.size() * static_cast<size_t>(settings.entries));
  for (int i = 0; i < settings.entries; ++i)
    for (const std::string& name : names) std::fprintf(list, "%s %d\n", name.c_str(), blocksize);
  std::fclose(list);
  FILE* messages = std::fopen("/dev/null", "w");
  int* word = &debug_word;
  disc::BlockSource source("disc.info", messages, messages, &word, settings.reader);
  int new_file = 0;
  long long total = 0;
  unsigned sink = 0;
  while (const char* block = source.get_block(&new_file)) {
    if (settings.work > 0) sink += histogram(block, blocksize, settings.work);
    total += blocksize;
  }
  return sink == 1u << 31 ? -1 : total;  // the work is used
}

long long module_loop(const std::string& dir, const std::string& name, int blocksize,
                      const ModuleRunSettings& settings) {
  return module_loop(dir, std::vector<std::string>{name}, blocksize, settings);
}

long long module_loop(const std::string& dir, const std::string& name, int blocksize, disc::GzipReader reader) {
  ModuleRunSettings settings;
  settings.reader = reader;
  settings.pin = true;
  return module_loop(dir, name, blocksize, settings);
}

// Drops the file's pages from the page cache: the next read comes from
// the disc.
void evict(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) std::exit(3);
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

bool exists_with_size(const std::string& path, long long size) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (size < 0 || st.st_size == size);
}

void write_gzip(const std::string& path, const char* data, size_t size) {
  gzFile gz = gzopen((path + ".tmp").c_str(), "wb");
  if (!gz) std::exit(3);
  for (size_t at = 0; at < size; at += 1 << 20) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(1 << 20, size - at));
    if (gzwrite(gz, data + at, n) != static_cast<int>(n)) std::exit(3);
  }
  if (gzclose(gz) != Z_OK || std::rename((path + ".tmp").c_str(), path.c_str()) != 0) std::exit(3);
}

// The data files, named relative to the data directory.  Each is made once
// (its name carries the size) and kept for later runs.
struct DataFiles {
  struct Kind {
    const char* what;
    std::string name;  // a gzip file
  };
  std::vector<Kind> kinds;                       // events, records, logs, prose
  std::string batch;                             // the event file each host of the batch reads
  std::vector<std::string> pieces16, pieces4;    // the event data cut into 16 and 4 MiB files
};

// Runs the jobs on up to 8 threads.
void run_jobs(const std::vector<std::function<void()>>& jobs) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::min(8u, std::max(1u, std::thread::hardware_concurrency())); ++t)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < jobs.size();) jobs[i]();
    });
  for (std::thread& thread : threads) thread.join();
}

// `bytes` of each kind; the batch's file a quarter of it; the lists 50 files
// of 16 MiB and 200 of 4 MiB at 512 MiB (in proportion for other sizes, at
// least 2 files each), all cut from one event stream.
DataFiles make_data(const std::string& dir, long long bytes) {
  const long long mib = bytes >> 20;
  const std::string size = std::to_string(mib);
  DataFiles files;
  files.kinds = {{"events", "events.dat.gz"},
                 {"records", "records-" + size + ".csv.gz"},
                 {"logs", "logs-" + size + ".log.gz"},
                 {"prose", "prose-" + size + ".txt.gz"}};
  files.batch = "batch-" + size + ".dat.gz";
  const long long count16 = std::max(2LL, 50 * mib / 512), count4 = std::max(2LL, 200 * mib / 512);
  for (long long i = 0; i < count16; ++i) files.pieces16.push_back("pieces16-" + size + "/" + std::to_string(i) + ".dat.gz");
  for (long long i = 0; i < count4; ++i) files.pieces4.push_back("pieces4-" + size + "/" + std::to_string(i) + ".dat.gz");
  mkdir((dir + "/pieces16-" + size).c_str(), 0755);
  mkdir((dir + "/pieces4-" + size).c_str(), 0755);

  std::vector<std::function<void()>> jobs;
  using Generator = std::string (*)(size_t, unsigned);
  const Generator text_kinds[] = {disc::record_data, disc::log_data, disc::prose_data};
  for (int k = 0; k < 3; ++k) {
    const std::string path = dir + "/" + files.kinds[k + 1].name;
    if (!exists_with_size(path, -1))
      jobs.push_back([path, bytes, generate = text_kinds[k]] {
        const std::string data = generate(static_cast<size_t>(bytes), 7);
        write_gzip(path, data.data(), data.size());
      });
  }
  // The event stream: the plain file, its gzip copy and the batch's file
  // are its start; the lists' files cut it from the start again.
  const std::string plain = dir + "/events.dat";
  const long long stream_bytes = std::max({bytes, count16 << 24, count4 << 22});
  std::vector<std::pair<std::string, std::pair<long long, long long>>> slices;  // path, offset, size
  if (!exists_with_size(plain, bytes) || !exists_with_size(dir + "/events.dat.gz", -1))
    slices.push_back({dir + "/events.dat.gz", {0, bytes}});
  if (!exists_with_size(dir + "/" + files.batch, -1)) slices.push_back({dir + "/" + files.batch, {0, bytes / 4}});
  for (long long i = 0; i < count16; ++i)
    if (!exists_with_size(dir + "/" + files.pieces16[i], -1)) slices.push_back({dir + "/" + files.pieces16[i], {i << 24, 1LL << 24}});
  for (long long i = 0; i < count4; ++i)
    if (!exists_with_size(dir + "/" + files.pieces4[i], -1)) slices.push_back({dir + "/" + files.pieces4[i], {i << 22, 1LL << 22}});
  std::string events;
  if (!slices.empty() || !exists_with_size(plain, bytes)) {
    events = disc::event_data(static_cast<size_t>(stream_bytes), 42);
    if (!exists_with_size(plain, bytes)) {
      FILE* file = std::fopen(plain.c_str(), "wb");
      if (!file || std::fwrite(events.data(), 1, static_cast<size_t>(bytes), file) != static_cast<size_t>(bytes)) std::exit(3);
      std::fclose(file);
    }
  }
  for (const auto& slice : slices)
    jobs.push_back([&events, slice] {
      write_gzip(slice.first, events.data() + slice.second.first, static_cast<size_t>(slice.second.second));
    });
  if (!jobs.empty()) std::fprintf(stderr, "generating %zu data files in %s ...\n", jobs.size(), dir.c_str());
  run_jobs(jobs);
  return files;
}

// Reads the file once, so that its pages are in the cache.
void warm(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) std::exit(3);
  std::vector<char> buffer(1 << 20);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

struct Comparison {
  const char* what;
  std::function<long long()> baseline;
  std::function<long long()> module;
  double bar;            // the ratio must reach it (0: only reported)
  std::string evicted;   // a file dropped from the page cache before each run
  bool cpu = false;      // the ratio is module CPU time / baseline's; at most bar
  int rounds = kRounds;
};

// Histogram passes per block that take as long as reading did: `seconds`
// for `bytes` of blocks of `blocksize`.
double calibrated_work(double seconds, long long bytes, int blocksize) {
  const Result timed = in_child([blocksize] {
    std::vector<char> block(static_cast<size_t>(blocksize), 7);
    unsigned sink = 0;
    long long done = 0;
    for (; done < (64LL << 20); done += blocksize) sink += histogram(block.data(), blocksize, 1.0);
    return sink == 1u << 31 ? -1 : done;
  });
  const double histogram_bytes_per_second = static_cast<double>(timed.bytes) / timed.seconds;
  return seconds * histogram_bytes_per_second / static_cast<double>(bytes);
}

// Decoding one member on several threads against the single reading
// thread, with no host work: the best of five runs each, taken in turn.
// The bar (3 at 8 threads) holds where the machine has 8 CPUs or more;
// with fewer, the figures go up to its CPU count.
template <class Run>
bool parallel_figures(const std::string& dir, const DataFiles& data, const Run& run) {
  cpu_set_t cpus;
  const int cpu_count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
  std::vector<int> counts;
  for (const int n : {2, 4, 8})
    if (n <= cpu_count) counts.push_back(n);
  if (cpu_count < 8 && cpu_count > 2 && cpu_count != 4) counts.push_back(cpu_count);
  std::printf("\none gzip member on N threads, 16 KiB blocks, no host work: against DISC_THREADS=1 (%d CPUs)\n",
              cpu_count);
  std::printf("%-34s %4s %9s %7s %11s %9s %6s\n", "data", "N", "MB/s", "ratio", "per thread", "peak MiB", "bar");
  bool met = true;
  const struct {
    const char* what;
    const char* name;
  } files[] = {{"events, poorly compressible", data.kinds[0].name.c_str()},
               {"logs, highly compressible", data.kinds[2].name.c_str()}};
  for (const auto& file : files) {
    struct stat st;
    const std::string path = dir + "/" + file.name;
    if (stat(path.c_str(), &st) != 0) return false;
    for (const int n : counts) {
      const std::string setting = std::to_string(n);
      const char* threads = setting.c_str();
      double best_one = 1e30, best_n = 1e30;
      long peak_one = 0, peak_n = 0;
      long long bytes = 0;
      for (int round = 0; round < 5; ++round) {
        const bool one_first = round % 2 == 0;
        const Result first = in_child(run(file.name, 16384, one_first ? "1" : threads, 0));
        const Result second = in_child(run(file.name, 16384, one_first ? threads : "1", 0));
        const Result& one = one_first ? first : second;
        const Result& many = one_first ? second : first;
        if (one.bytes != many.bytes) {
          std::fprintf(stderr, "disc_bench: %s: %lld bytes against %lld\n", file.name, many.bytes, one.bytes);
          return false;
        }
        bytes = one.bytes;
        best_one = std::min(best_one, one.seconds);
        best_n = std::min(best_n, many.seconds);
        peak_one = std::max(peak_one, one.peak_kib);
        peak_n = std::max(peak_n, many.peak_kib);
      }
      const double ratio = best_one / best_n;
      const double bar = n == 8 && cpu_count >= 8 && file.name == data.kinds[0].name ? 3.0 : 0;
      const bool ok = ratio >= bar;
      met = met && ok;
      char label[64];
      std::snprintf(label, sizeof label, "%s (%.1f:1)", file.what, static_cast<double>(bytes) / static_cast<double>(st.st_size));
      if (n == counts.front())
        std::printf("%-34s %4d %9.0f %7s %11s %9.1f\n", label, 1, bytes / best_one / 1e6, "1.000", "",
                    peak_one / 1024.0);
      std::printf("%-34s %4d %9.0f %7.3f %11.3f %9.1f %6.2f%s\n", label, n, bytes / best_n / 1e6, ratio,
                  ratio / n, peak_n / 1024.0, bar, ok ? (bar == 0 ? "  (reported)" : "") : "  below the bar");
    }
  }
  return met;
}

int cpu_count() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
}

double compression_ratio(const std::string& path, long long output_bytes) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<double>(output_bytes) / static_cast<double>(st.st_size) : 0;
}

// A bar (0: none) written to `bars` as `format` gives it, and `name` to
// `missed` where `value` misses it: falls below it (`at_least`), or above.
void note_bar(const char* format, const char* name, double bar, double value, bool at_least, std::string* bars,
              std::string* missed) {
  if (bar <= 0) return;
  char text[48];
  std::snprintf(text, sizeof text, format, bar);
  *bars += text;
  if (at_least ? value < bar : value > bar) *missed += name;
}

// A DISC_THREADS setting of a row; the first of a table's rows is the
// baseline, DISC_THREADS=1.
struct Setting {
  const char* label;
  const char* threads;  // nullptr: unset
  double speed_min;     // bars, 0: none; the speed ratio must reach it,
  double cpu_max;       // the CPU time ratio stay at or below it,
  double peak_mib_max;  // and the peak resident size
};

// Runs each setting `rounds` times, in turn, each round starting one
// setting later, and prints a row per setting: the median seconds as MB/s,
// the medians of the speed and CPU time ratios to the baseline of the same
// round, and the largest peak resident size.  `output_bytes` (0: the
// bytes the runs report) gives the MB/s.  False when a bar is missed.
bool ratio_rows(const std::string& what, const std::vector<Setting>& settings,
                const std::function<Result(const char* threads)>& run, int rounds, long long output_bytes = 0) {
  const size_t n = settings.size();
  std::vector<std::vector<double>> seconds(n), speed(n), cpu(n), decodes(n);
  std::vector<long> peak(n, 0);
  long long bytes = -1;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Result> results(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t s = (static_cast<size_t>(round) + i) % n;
      results[s] = run(settings[s].threads);
    }
    for (size_t s = 0; s < n; ++s) {
      if (bytes >= 0 && results[s].bytes != bytes) {
        std::fprintf(stderr, "disc_bench: %s: %lld bytes against %lld\n", what.c_str(), results[s].bytes, bytes);
        std::exit(1);
      }
      bytes = results[s].bytes;
      seconds[s].push_back(results[s].seconds);
      speed[s].push_back(results[0].seconds / results[s].seconds);
      cpu[s].push_back(results[s].cpu_seconds / results[0].cpu_seconds);
      peak[s] = std::max(peak[s], results[s].peak_kib);
      decodes[s].push_back(results[s].decodes);
    }
  }
  bool met = true;
  for (size_t s = 0; s < n; ++s) {
    const Setting& setting = settings[s];
    const double speed_ratio = median(speed[s]), cpu_ratio = median(cpu[s]), peak_mib = peak[s] / 1024.0;
    std::string bars, missed;
    note_bar(" speed>=%.2f", " speed", setting.speed_min, speed_ratio, true, &bars, &missed);
    note_bar(" cpu<=%.2f", " cpu", setting.cpu_max, cpu_ratio, false, &bars, &missed);
    note_bar(" peak<=%.0f", " peak", setting.peak_mib_max, peak_mib, false, &bars, &missed);
    met = met && missed.empty();
    const double mb = static_cast<double>(output_bytes > 0 ? output_bytes : bytes) / 1e6;
    const double decodes_per_byte = median(decodes[s]);
    char decodes_text[16] = "-";
    if (decodes_per_byte > 0) std::snprintf(decodes_text, sizeof decodes_text, "%.2f", decodes_per_byte);
    std::printf("%-36s %8s %8.0f %7.3f %7.3f %9.1f %6s %s%s\n", what.c_str(), setting.label, mb / median(seconds[s]),
                speed_ratio, cpu_ratio, peak_mib, decodes_text, bars.empty() ? " -" : bars.c_str() + 1,
                missed.empty() ? "" : ("  MISSED:" + missed).c_str());
  }
  return met;
}

void table_head(const char* title) {
  std::printf("\n%s\n%-36s %8s %8s %7s %7s %9s %6s %s\n", title, "case", "threads", "MB/s", "speed", "CPU", "peak MiB",
              "dec/B", "bars");
}

// Settings against DISC_THREADS=1.  The bars of 8 threads hold where the
// machine has 8 CPUs or more.
constexpr double kPeakMiB = 256;

// No host work, every kind of data: the default, 3 and 8 threads.
bool threads_table(const std::string& dir, const DataFiles& data, long long bytes, int rounds) {
  const bool eight = cpu_count() >= 8;
  const std::string all_cpus = std::to_string(cpu_count());
  char title[160];
  std::snprintf(title, sizeof title,
                "no host work, 16 KiB blocks, against DISC_THREADS=1 (%d CPUs; medians of %d rounds, in turn)",
                cpu_count(), rounds);
  table_head(title);
  bool met = true;
  for (const DataFiles::Kind& kind : data.kinds) {
    const bool events = kind.what == std::string("events"), fast = events || kind.what == std::string("logs");
    std::vector<Setting> settings = {
        {"1", "1", 0, 0, 0},
        {"default", nullptr, 0.97, 0, 0},
        {"3", "3", 0.97, 0, 0},
        {"8", "8", eight ? events ? 3.6 : fast ? 0 : 2.0 : 0, eight && events ? 2.0 : 0, kPeakMiB},
    };
    if (cpu_count() > 8) settings.push_back({all_cpus.c_str(), all_cpus.c_str(), 0, 0, 0});  // every CPU
    char what[64];
    std::snprintf(what, sizeof what, "%s (%.2f:1, %lld MiB)", kind.what,
                  compression_ratio(dir + "/" + kind.name, bytes), bytes >> 20);
    met = ratio_rows(what, settings, [&](const char* threads) {
      ModuleRunSettings run;
      run.threads = threads;
      return in_child([&] { return module_loop(dir, kind.name, 16384, run); });
    }, rounds) && met;
  }
  return met;
}

// Host work that takes as long as reading with DISC_THREADS=1 did: the
// default against DISC_THREADS=1, on the events and on the logs.
bool host_work_table(const std::string& dir, const DataFiles& data, int rounds) {
  table_head("host work as long as the reading with DISC_THREADS=1, 16 KiB blocks: the default against it");
  bool met = true;
  for (const DataFiles::Kind* kind : {&data.kinds[0], &data.kinds[2]}) {
    ModuleRunSettings serial;
    serial.threads = "1";
    std::vector<double> times;
    long long bytes = 0;
    for (int i = 0; i < 3; ++i) {
      const Result timed = in_child([&] { return module_loop(dir, kind->name, 16384, serial); });
      times.push_back(timed.seconds);
      bytes = timed.bytes;
    }
    const double work = calibrated_work(median(times), bytes, 16384);
    char what[64];
    std::snprintf(what, sizeof what, "%s, %.2f passes per block", kind->what, work);
    const std::vector<Setting> settings = {{"1", "1", 0, 0, 0}, {"default", nullptr, 0.97, 1.1, kPeakMiB}};
    met = ratio_rows(what, settings, [&](const char* threads) {
      ModuleRunSettings run;
      run.threads = threads;
      run.work = work;
      return in_child([&] { return module_loop(dir, kind->name, 16384, run); });
    }, rounds) && met;
  }
  return met;
}

// As many disc-host processes at once as the machine has CPUs, each reading
// the batch's event file (output discarded): the whole batch's wall time.
bool batch_table(const std::string& dir, const DataFiles& data, long long file_bytes, int rounds) {
  const int hosts = cpu_count();
  const std::string batch_dir = dir + "/batch";
  mkdir(batch_dir.c_str(), 0755);
  FILE* list = std::fopen((batch_dir + "/disc.info").c_str(), "w");
  if (!list) std::exit(3);
  std::fprintf(list, "1\n../%s 16384\n", data.batch.c_str());
  std::fclose(list);
  warm(dir + "/" + data.batch);
  char title[160];
  std::snprintf(title, sizeof title, "a batch of %d disc-host processes at once, each reading %lld MiB of gzip events:"
                " the whole batch", hosts, file_bytes >> 20);
  table_head(title);
  const std::vector<Setting> settings = {{"1", "1", 0, 0, 0}, {"default", nullptr, 0.97, 0, 0}};
  return ratio_rows("batch, all hosts (peak: the largest)", settings, [&](const char* threads) {
    return in_child([&] {
      for (int i = 0; i < hosts; ++i) {
        const pid_t pid = fork();
        if (pid < 0) std::exit(4);
        if (pid == 0) {
          set_threads(threads);
          const int null = open("/dev/null", O_WRONLY);
          if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(4);
          execl(DISC_HOST_PATH, "disc-host", "-C", batch_dir.c_str(), static_cast<char*>(nullptr));
          _exit(4);
        }
      }
      bool all_read = true;
      for (int status = 0, i = 0; i < hosts; ++i)
        all_read = wait(&status) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all_read;
      if (!all_read) std::exit(4);
      return hosts * file_bytes;
    });
  }, rounds);
}

// The event data as lists of many gzip files: 8 threads and the default.
bool lists_table(const std::string& dir, const DataFiles& data, int rounds) {
  table_head("lists of many gzip event files, 16 KiB blocks, no host work: against DISC_THREADS=1");
  const bool eight = cpu_count() >= 8;
  bool met = true;
  for (const auto* names : {&data.pieces16, &data.pieces4}) {
    for (const std::string& name : *names) warm(dir + "/" + name);
    char what[64];
    std::snprintf(what, sizeof what, "%zu files of %d MiB", names->size(), names == &data.pieces16 ? 16 : 4);
    const std::vector<Setting> settings = {
        {"1", "1", 0, 0, 0}, {"8", "8", eight ? 3.0 : 0, 0, kPeakMiB}, {"default", nullptr, 0.97, 0, 0}};
    met = ratio_rows(what, settings, [&](const char* threads) {
      ModuleRunSettings run;
      run.threads = threads;
      return in_child([&] { return module_loop(dir, *names, 16384, run); });
    }, rounds) && met;
  }
  return met;
}


// An empty directory at `path` (what it held removed: only files).
void empty_directory(const std::string& path) {
  mkdir(path.c_str(), 0755);
  if (DIR* listing = opendir(path.c_str())) {
    while (const dirent* entry = readdir(listing))
      if (entry->d_name[0] != '.') unlink((path + "/" + entry->d_name).c_str());
    closedir(listing);
  }
}

// The bytes of the files in `path`.
long long directory_bytes(const std::string& path) {
  long long bytes = 0;
  if (DIR* listing = opendir(path.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      struct stat st;
      if (entry->d_name[0] != '.' && stat((path + "/" + entry->d_name).c_str(), &st) == 0) bytes += st.st_size;
    }
    closedir(listing);
  }
  return bytes;
}

// Replays from a window index, every kind of data, no host work: the
// index made by a first read at the default, then each round reads with
// one thread, with 8 and all the CPUs' threads without the index and with
// it.  A row with the index gives its speed against one thread and
// against the same threads without it, and its CPU time against one
// thread's.  Then the first read that keeps the index (a fresh directory
// each time) against one that does not, at the default.  The bars of 8
// threads hold where the machine has 8 CPUs or more, those of all the
// CPUs where it has 15 or more.
bool replay_table(const std::string& dir, const DataFiles& data, int rounds) {
  const int cpus = cpu_count();
  const bool eight = cpus >= 8, many = cpus >= 15;
  const std::string all = std::to_string(cpus);
  char title[200];
  std::snprintf(title, sizeof title,
                "replays from a window index, 16 KiB blocks, no host work (%d CPUs; medians of %d rounds, in turn)\n"
                "%-26s %8s %8s %7s %8s %7s %7s %s", cpus, rounds, "case", "threads", "MB/s", "speed", "/no ix", "CPU",
                "index", "bars");
  std::printf("\n%s\n", title);
  bool met = true;
  for (const DataFiles::Kind& kind : data.kinds) {
    // The other kinds' bars are a tenth easier than the events'.
    const bool events = kind.what == std::string("events");
    const double speed_scale = events ? 1.0 : 0.9, cpu_scale = events ? 1.0 : 1.1;
    const std::string index = dir + "/index-" + kind.name;
    empty_directory(index);
    ModuleRunSettings first;
    first.threads = nullptr;
    first.index = index;
    in_child([&] { return module_loop(dir, kind.name, 16384, first); });
    struct stat st;
    const double share = stat((dir + "/" + kind.name).c_str(), &st) == 0 && st.st_size > 0
                             ? static_cast<double>(directory_bytes(index)) / static_cast<double>(st.st_size) : 0;
    struct Row {
      std::string label;
      std::string threads;
      bool indexed;
      int plain_row;     // the row of the same threads without the index (-1: none)
      double speed_min;  // against one thread
      double plain_min;  // against the same threads without the index
      double cpu_max;    // CPU time against one thread's
    };
    std::vector<Row> rows = {{"1", "1", false, -1, 0, 0, 0},
                             {"8", "8", false, -1, 0, 0, 0},
                             {"8+ix", "8", true, 1, eight ? 6.5 * speed_scale : 0, eight ? 1.3 * speed_scale : 0,
                              eight ? 1.15 * cpu_scale : 0}};
    if (cpus > 8) {
      rows.push_back({all, all, false, -1, 0, 0, 0});
      rows.push_back({all + "+ix", all, true, 3, many ? 10.0 * speed_scale : 0, 0, many ? 1.15 * cpu_scale : 0});
    }
    const size_t n = rows.size();
    std::vector<std::vector<double>> seconds(n), speed(n), plain(n), cpu(n);
    long long bytes = -1;
    for (int round = 0; round < rounds; ++round) {
      std::vector<Result> results(n);
      for (size_t i = 0; i < n; ++i) {
        const size_t r = (static_cast<size_t>(round) + i) % n;
        ModuleRunSettings run;
        run.threads = rows[r].threads.c_str();
        if (rows[r].indexed) run.index = index;
        results[r] = in_child([&] { return module_loop(dir, kind.name, 16384, run); });
      }
      for (size_t r = 0; r < n; ++r) {
        if (bytes >= 0 && results[r].bytes != bytes) {
          std::fprintf(stderr, "disc_bench: %s: %lld bytes against %lld\n", kind.name.c_str(), results[r].bytes, bytes);
          std::exit(1);
        }
        bytes = results[r].bytes;
        seconds[r].push_back(results[r].seconds);
        speed[r].push_back(results[0].seconds / results[r].seconds);
        if (rows[r].plain_row >= 0) plain[r].push_back(results[static_cast<size_t>(rows[r].plain_row)].seconds / results[r].seconds);
        cpu[r].push_back(results[r].cpu_seconds / results[0].cpu_seconds);
      }
    }
    for (size_t r = 0; r < n; ++r) {
      const Row& row = rows[r];
      const double speed_ratio = median(speed[r]), cpu_ratio = median(cpu[r]);
      std::string bars, missed;
      note_bar(" speed>=%.2f", " speed", row.speed_min, speed_ratio, true, &bars, &missed);
      char plain_text[16] = "-";
      if (row.plain_row >= 0) {
        const double plain_ratio = median(plain[r]);
        std::snprintf(plain_text, sizeof plain_text, "%.3f", plain_ratio);
        note_bar(" /no-ix>=%.2f", " no-ix", row.plain_min, plain_ratio, true, &bars, &missed);
      }
      note_bar(" cpu<=%.2f", " cpu", row.cpu_max, cpu_ratio, false, &bars, &missed);
      char share_text[16] = "-";
      if (row.indexed) std::snprintf(share_text, sizeof share_text, "%.2f%%", 100 * share);
      met = met && missed.empty();
      std::printf("%-26s %8s %8.0f %7.3f %8s %7.3f %7s %s%s\n", kind.what, row.label.c_str(),
                  static_cast<double>(bytes) / 1e6 / median(seconds[r]), speed_ratio, plain_text, cpu_ratio, share_text,
                  bars.empty() ? "-" : bars.c_str() + 1, missed.empty() ? "" : ("  MISSED:" + missed).c_str());
    }
  }
  // The first read that keeps the index (into a fresh directory each
  // time), at the default, against one that does not: the index's cost to
  // the read that makes it.
  const std::string fresh = dir + "/index-first";
  std::printf("\nthe first read that keeps a window index against one that does not, at the default\n");
  for (const DataFiles::Kind& kind : data.kinds) {
    std::vector<double> speed;
    for (int round = 0; round < rounds; ++round) {
      double keeping = 0, plain = 0;
      for (int i = 0; i < 2; ++i) {
        const bool keeps = (round + i) % 2 == 0;
        ModuleRunSettings run;
        run.threads = nullptr;
        if (keeps) {
          empty_directory(fresh);
          run.index = fresh;
        }
        const Result result = in_child([&] { return module_loop(dir, kind.name, 16384, run); });
        (keeps ? keeping : plain) = result.seconds;
      }
      speed.push_back(plain / keeping);
    }
    const double ratio = median(speed);
    const bool ok = ratio >= 0.97;
    met = met && ok;
    std::printf("%-26s %8s %7.3f speed>=0.97%s\n", kind.what, "default", ratio, ok ? "" : "  MISSED: speed");
  }
  empty_directory(fresh);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* const kCases[] = {"loops", "ahead", "parallel", "threads", "hostwork", "batch", "lists", "replay"};
  if (argc < 2) {
    std::fprintf(stderr, "usage: disc_bench DATA_DIR [MIB] [loops|ahead|parallel|threads|hostwork|batch|lists|replay ...]\n");
    return 2;
  }
  const std::string dir = argv[1];
  int first_case = 2;
  long long mib = 512;
  if (argc > 2 && argv[2][0] >= '0' && argv[2][0] <= '9') mib = std::atoll(argv[first_case++]);
  std::vector<std::string> cases(argv + first_case, argv + argc);
  for (const std::string& word : cases)
    if (std::find(std::begin(kCases), std::end(kCases), word) == std::end(kCases)) {
      std::fprintf(stderr, "disc_bench: no case \"%s\"\n", word.c_str());
      return 2;
    }
  auto selected = [&cases](const char* word) {
    return cases.empty() || std::find(cases.begin(), cases.end(), word) != cases.end();
  };
  if (mib < 4) mib = 4;
  mkdir(dir.c_str(), 0755);
  const DataFiles data = make_data(dir, mib << 20);
  const std::string plain = dir + "/events.dat", packed = dir + "/events.dat.gz";
  warm(plain);
  for (const DataFiles::Kind& kind : data.kinds) warm(dir + "/" + kind.name);

  using disc::GzipReader;
  auto run = [&dir](const std::string& name, int blocksize, const char* threads, double work, int entries = 1) {
    return [&dir, name, blocksize, threads, work, entries] {
      ModuleRunSettings settings;
      settings.threads = threads;
      settings.work = work;
      settings.entries = entries;
      return module_loop(dir, name, blocksize, settings);
    };
  };
  bool all_met = true;
  std::vector<Comparison> comparisons;
  if (selected("loops")) comparisons = {
      {"plain, 512-byte blocks, module / fread", [&] { return fread_loop(plain, 512); },
       [&] { return module_loop(dir, "events.dat", 512, GzipReader::kZlib); }, 0.95, "", false, kRounds},
      {"plain, 16 KiB blocks, module / fread", [&] { return fread_loop(plain, 16384); },
       [&] { return module_loop(dir, "events.dat", 16384, GzipReader::kZlib); }, 0.95, "", false, kRounds},
      {"gzip, 16 KiB blocks, zlib reader / gzread (defaults)", [&] { return gzread_loop(packed, 16384); },
       [&] { return module_loop(dir, "events.dat.gz", 16384, GzipReader::kZlib); }, 1.10, "", false, kRounds},
  };
  if (selected("loops") && disc::kDefaultGzipReader == GzipReader::kIsal) {
    comparisons.push_back({"gzip, 16 KiB blocks, ISA-L reader / gzread (defaults)",
                           [&] { return gzread_loop(packed, 16384); },
                           [&] { return module_loop(dir, "events.dat.gz", 16384, GzipReader::kIsal); }, 2.2, "", false, kRounds});
    comparisons.push_back({"gzip, 512-byte blocks, ISA-L reader / gzread (defaults)",
                           [&] { return gzread_loop(packed, 512); },
                           [&] { return module_loop(dir, "events.dat.gz", 512, GzipReader::kIsal); }, 1.5, "", false, kRounds});
  }

  // Read ahead against read in the host's thread, the same module.  The
  // host's work per block is calibrated to take as long as the reading.
  // A cached plain file reads in a few hundredths of a second: four times
  // over, the figure is steadier.
  double read_seconds = 0;  // of the last file calibrated for
  double cold_read_seconds = 0;
  if (selected("ahead")) {
    auto work_for = [&](const char* name, int blocksize, const std::string& evicted) {
      if (!evicted.empty()) evict(evicted);
      const Result serial = in_child(run(name, blocksize, "0", 0));
      read_seconds = serial.seconds;
      return calibrated_work(serial.seconds, serial.bytes, blocksize);
    };
    const double gzip_work_16k = work_for("events.dat.gz", 16384, ""), gzip_work_512 = work_for("events.dat.gz", 512, "");
    const double cold_work = work_for("events.dat", 16384, plain);
    cold_read_seconds = read_seconds;
    std::printf("host work per block, in histogram passes over it: gzip %.2f (16 KiB), %.2f (512 B); plain, cold %.2f\n",
                gzip_work_16k, gzip_work_512, cold_work);
    const std::vector<Comparison> threaded = {
        {"gzip, 16 KiB, host work: read ahead / host's thread", run("events.dat.gz", 16384, "0", gzip_work_16k),
         run("events.dat.gz", 16384, "1", gzip_work_16k), 1.7, "", false, 5},
        {"gzip, 512 B, host work: read ahead / host's thread", run("events.dat.gz", 512, "0", gzip_work_512),
         run("events.dat.gz", 512, "1", gzip_work_512), 1.6, "", false, 5},
        {"gzip, 16 KiB, host work: CPU time, ahead / host's", run("events.dat.gz", 16384, "0", gzip_work_16k),
         run("events.dat.gz", 16384, "1", gzip_work_16k), 1.1, "", true, 5},
        {"gzip, 16 KiB, no work: read ahead / host's thread", run("events.dat.gz", 16384, "0", 0),
         run("events.dat.gz", 16384, "1", 0), 0.95, "", false, 5},
        {"plain, 512 B, no work: read ahead / host's thread", run("events.dat", 512, "0", 0, 4),
         run("events.dat", 512, "1", 0, 4), 0.97, "", false, 9},
        {"plain, 16 KiB, no work: read ahead / host's thread", run("events.dat", 16384, "0", 0, 4),
         run("events.dat", 16384, "1", 0, 4), 0.97, "", false, 9},
        {"plain, cold, 16 KiB, host work: ahead / host's", run("events.dat", 16384, "0", cold_work),
         run("events.dat", 16384, "1", cold_work), 0, plain, false, 3},
    };
    comparisons.insert(comparisons.end(), threaded.begin(), threaded.end());
  }
  if (!comparisons.empty())
    std::printf("%-56s %10s %10s %7s %6s\n", "comparison", "base MB/s", "module MB/s", "ratio", "bar");
  double cold_base = 0, cold_module = 0;  // seconds, with host work
  for (const Comparison& c : comparisons) {
    double best_base = 1e30, best_module = 1e30;
    long long bytes = 0;
    for (int round = 0; round < c.rounds; ++round) {
      // Alternate the order, so that drift in the machine's speed
      // favours neither side.
      auto measure = [&c](const std::function<long long()>& body) {
        if (!c.evicted.empty()) evict(c.evicted);
        return in_child(body);
      };
      Result base, module;
      if (round % 2 == 0) {
        base = measure(c.baseline);
        module = measure(c.module);
      } else {
        module = measure(c.module);
        base = measure(c.baseline);
      }
      if (base.bytes != module.bytes) {
        std::fprintf(stderr, "disc_bench: %s: %lld bytes against %lld\n", c.what, module.bytes, base.bytes);
        return 1;
      }
      bytes = base.bytes;
      best_base = std::min(best_base, c.cpu ? base.cpu_seconds : base.seconds);
      best_module = std::min(best_module, c.cpu ? module.cpu_seconds : module.seconds);
    }
    const double ratio = c.cpu ? best_module / best_base : best_base / best_module;
    const bool met = c.cpu ? ratio <= c.bar : ratio >= c.bar;
    all_met = all_met && met;
    std::printf("%-56s %10.0f %10.0f %7.3f %6.2f%s\n", c.what, bytes / best_base / 1e6, bytes / best_module / 1e6,
                ratio, c.bar, met ? (c.bar == 0 ? "  (reported)" : "") : c.cpu ? "  above the bar" : "  below the bar");
    if (!c.evicted.empty()) cold_base = best_base, cold_module = best_module;
  }
  // The host's work takes as long as the cold reading did alone: 2 means
  // the two overlap wholly, 1 not at all.
  if (selected("ahead"))
    std::printf("plain, cold: (reading alone + host work alone) / both together: host's thread %.2f, read ahead %.2f\n",
                2 * cold_read_seconds / cold_base, 2 * cold_read_seconds / cold_module);
  if (selected("parallel")) all_met = parallel_figures(dir, data, run) && all_met;
  constexpr int kTableRounds = 5;
  if (selected("threads")) all_met = threads_table(dir, data, mib << 20, kTableRounds) && all_met;
  if (selected("hostwork")) all_met = host_work_table(dir, data, kTableRounds) && all_met;
  if (selected("batch")) all_met = batch_table(dir, data, (mib << 20) / 4, kTableRounds) && all_met;
  if (selected("lists")) all_met = lists_table(dir, data, kTableRounds) && all_met;
  if (selected("replay")) all_met = replay_table(dir, data, kTableRounds) && all_met;
  return all_met ? 0 : 1;
}
