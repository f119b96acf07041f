// Throughput of the module's logic, printed as ratios: read in the host's
// thread against hand-written loops over the same files (on one CPU), and
// read ahead in the module's thread against read in the host's thread,
// with and without host work between the calls.  Every measurement runs
// in a fresh process, after the page cache has been warmed (or, for the
// cold runs, after the data file's pages have been dropped); each figure
// is the best of several rounds, taken alternately.  The exported
// functions only forward to the same logic.
//
// usage: disc_bench DATA_DIR [MIB [parallel]]   (default 256 MiB of event
// data; "parallel": only the figures for several decoding threads)
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "block_source.h"
#include "event_data.h"

namespace {

int debug_word = 0;
constexpr int kRounds = 9;

struct Result {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time, all threads
  long long bytes = 0;
  long peak_kib = 0;       // maximum resident size of the process
};

double cpu_seconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    result.peak_kib = usage.ru_maxrss;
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
  const char* threads = "0";  // DISC_THREADS
  double work = 0;            // histogram passes over each block
  bool pin = false;           // on one CPU
  int entries = 1;            // the file, this many times in the list
};

// The module's logic, a fresh instance over a list that names one file.
long long module_loop(const std::string& dir, const std::string& name, int blocksize,
                      const ModuleRunSettings& settings) {
  if (settings.pin) pin_to_one_cpu();
  setenv("DISC_THREADS", settings.threads, 1);
  if (chdir(dir.c_str()) != 0) std::exit(3);
  FILE* list = std::fopen("disc.info", "w");
  if (!list) std::exit(3);
  std::fprintf(list, "%d\n", settings.entries);
  for (int i = 0; i < settings.entries; ++i) std::fprintf(list, "%s %d\n", name.c_str(), blocksize);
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

// Text records with few distinct values: data that compresses well.
std::string record_data(size_t bytes) {
  std::string data;
  data.reserve(bytes + 64);
  char line[96];
  for (unsigned i = 0; data.size() < bytes; ++i) {
    const int n = std::snprintf(line, sizeof line, "run 1207 event %u channel %u adc %u status ok\n", i / 16, i % 16,
                                100 + (i * 7919u) % 23);
    data.append(line, static_cast<size_t>(n));
  }
  data.resize(bytes);
  return data;
}

void write_gzip(const std::string& path, const std::string& data) {
  gzFile gz = gzopen((path + ".tmp").c_str(), "wb");
  if (!gz) std::exit(3);
  for (size_t at = 0; at < data.size(); at += 1 << 20) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(1 << 20, data.size() - at));
    if (gzwrite(gz, data.data() + at, n) != static_cast<int>(n)) std::exit(3);
  }
  if (gzclose(gz) != Z_OK || std::rename((path + ".tmp").c_str(), path.c_str()) != 0) std::exit(3);
}

void make_data(const std::string& dir, long long bytes) {
  const std::string plain = dir + "/events.dat", packed = dir + "/events.dat.gz";
  const std::string records = dir + "/records.dat.gz";
  if (!exists_with_size(records, -1)) write_gzip(records, record_data(static_cast<size_t>(bytes)));
  if (exists_with_size(plain, bytes) && exists_with_size(packed, -1)) return;
  std::fprintf(stderr, "generating %lld MiB of event data in %s ...\n", bytes >> 20, dir.c_str());
  const std::string data = disc::event_data(static_cast<size_t>(bytes), 42);
  FILE* file = std::fopen(plain.c_str(), "wb");
  if (!file || std::fwrite(data.data(), 1, data.size(), file) != data.size()) std::exit(3);
  std::fclose(file);
  write_gzip(packed, data);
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
bool parallel_figures(const std::string& dir, const Run& run) {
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
  } files[] = {{"events, poorly compressible", "events.dat.gz"}, {"records, highly compressible", "records.dat.gz"}};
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
      const double bar = n == 8 && cpu_count >= 8 && file.name == std::string("events.dat.gz") ? 3.0 : 0;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: disc_bench DATA_DIR [MIB]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long long mib = argc > 2 ? std::atoll(argv[2]) : 256;
  mkdir(dir.c_str(), 0755);
  make_data(dir, mib << 20);
  const std::string plain = dir + "/events.dat", packed = dir + "/events.dat.gz";
  const std::string records = dir + "/records.dat.gz";
  warm(plain);
  warm(packed);
  warm(records);

  using disc::GzipReader;
  auto run = [&dir](const char* name, int blocksize, const char* threads, double work, int entries = 1) {
    return [&dir, name, blocksize, threads, work, entries] {
      ModuleRunSettings settings;
      settings.threads = threads;
      settings.work = work;
      settings.entries = entries;
      return module_loop(dir, name, blocksize, settings);
    };
  };
  if (argc > 3 && std::string(argv[3]) == "parallel") return parallel_figures(dir, run) ? 0 : 1;
  std::vector<Comparison> comparisons = {
      {"plain, 512-byte blocks, module / fread", [&] { return fread_loop(plain, 512); },
       [&] { return module_loop(dir, "events.dat", 512, GzipReader::kZlib); }, 0.95, "", false, kRounds},
      {"plain, 16 KiB blocks, module / fread", [&] { return fread_loop(plain, 16384); },
       [&] { return module_loop(dir, "events.dat", 16384, GzipReader::kZlib); }, 0.95, "", false, kRounds},
      {"gzip, 16 KiB blocks, zlib reader / gzread (defaults)", [&] { return gzread_loop(packed, 16384); },
       [&] { return module_loop(dir, "events.dat.gz", 16384, GzipReader::kZlib); }, 1.10, "", false, kRounds},
  };
  if (disc::kDefaultGzipReader == GzipReader::kIsal) {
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
  auto work_for = [&](const char* name, int blocksize, const std::string& evicted) {
    if (!evicted.empty()) evict(evicted);
    const Result serial = in_child(run(name, blocksize, "0", 0));
    read_seconds = serial.seconds;
    return calibrated_work(serial.seconds, serial.bytes, blocksize);
  };
  const double gzip_work_16k = work_for("events.dat.gz", 16384, ""), gzip_work_512 = work_for("events.dat.gz", 512, "");
  const double cold_work = work_for("events.dat", 16384, plain);
  const double cold_read_seconds = read_seconds;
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
  std::printf("%-56s %10s %10s %7s %6s\n", "comparison", "base MB/s", "module MB/s", "ratio", "bar");
  bool all_met = true;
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
  std::printf("plain, cold: (reading alone + host work alone) / both together: host's thread %.2f, read ahead %.2f\n",
              2 * cold_read_seconds / cold_base, 2 * cold_read_seconds / cold_module);
  all_met = parallel_figures(dir, run) && all_met;
  return all_met ? 0 : 1;
}
