// Throughput of the module's logic against hand-written loops over the
// same files, printed as ratios.  Every measurement runs in a fresh
// process, after the page cache has been warmed; each figure is the best of
// several rounds, taken alternately.  The exported functions only forward
// to the same logic.
//
// usage: disc_bench DATA_DIR [MIB]   (default 256 MiB of event data)
#include <sched.h>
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
  long long bytes = 0;
};

// Runs `body` in a child process; its result comes back through a pipe.
Result in_child(const std::function<long long()>& body) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(2);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    Result result;
    result.bytes = body();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) std::exit(3);
  std::vector<char> block(blocksize);
  long long total = 0;
  while (std::fread(block.data(), 1, blocksize, file) == blocksize) total += static_cast<long long>(blocksize);
  std::fclose(file);
  return total;
}

long long gzread_loop(const std::string& path, unsigned blocksize) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (!file) std::exit(3);
  std::vector<char> block(blocksize);
  long long total = 0;
  while (gzread(file, block.data(), blocksize) == static_cast<int>(blocksize)) total += blocksize;
  gzclose(file);
  return total;
}

// The module's logic, a fresh instance over a list that names one file.
long long module_loop(const std::string& dir, const std::string& name, int blocksize, disc::GzipReader reader) {
  if (chdir(dir.c_str()) != 0) std::exit(3);
  FILE* list = std::fopen("disc.info", "w");
  if (!list) std::exit(3);
  std::fprintf(list, "1\n%s %d\n", name.c_str(), blocksize);
  std::fclose(list);
  FILE* messages = std::fopen("/dev/null", "w");
  int* word = &debug_word;
  disc::BlockSource source("disc.info", messages, messages, &word, reader);
  int new_file = 0;
  long long total = 0;
  while (source.get_block(&new_file)) total += blocksize;
  return total;
}

bool exists_with_size(const std::string& path, long long size) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (size < 0 || st.st_size == size);
}

void make_data(const std::string& dir, long long bytes) {
  const std::string plain = dir + "/events.dat", packed = dir + "/events.dat.gz";
  if (exists_with_size(plain, bytes) && exists_with_size(packed, -1)) return;
  std::fprintf(stderr, "generating %lld MiB of event data in %s ...\n", bytes >> 20, dir.c_str());
  const std::string data = disc::event_data(static_cast<size_t>(bytes), 42);
  FILE* file = std::fopen(plain.c_str(), "wb");
  gzFile gz = gzopen((packed + ".tmp").c_str(), "wb");
  if (!file || !gz || std::fwrite(data.data(), 1, data.size(), file) != data.size()) std::exit(3);
  std::fclose(file);
  for (size_t at = 0; at < data.size(); at += 1 << 20) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(1 << 20, data.size() - at));
    if (gzwrite(gz, data.data() + at, n) != static_cast<int>(n)) std::exit(3);
  }
  if (gzclose(gz) != Z_OK || std::rename((packed + ".tmp").c_str(), packed.c_str()) != 0) std::exit(3);
}

void warm(const std::string& path) { fread_loop(path, 1 << 20); }

struct Comparison {
  const char* what;
  std::function<long long()> baseline;
  std::function<long long()> module;
  double bar;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: disc_bench DATA_DIR [MIB]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long long mib = argc > 2 ? std::atoll(argv[2]) : 256;
  mkdir(dir.c_str(), 0755);
  // One core for every measurement: no migration between cores.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  make_data(dir, mib << 20);
  const std::string plain = dir + "/events.dat", packed = dir + "/events.dat.gz";
  warm(plain);
  warm(packed);

  using disc::GzipReader;
  std::vector<Comparison> comparisons = {
      {"plain, 512-byte blocks, module / fread", [&] { return fread_loop(plain, 512); },
       [&] { return module_loop(dir, "events.dat", 512, GzipReader::kZlib); }, 0.95},
      {"plain, 16 KiB blocks, module / fread", [&] { return fread_loop(plain, 16384); },
       [&] { return module_loop(dir, "events.dat", 16384, GzipReader::kZlib); }, 0.95},
      {"gzip, 16 KiB blocks, zlib reader / gzread (defaults)", [&] { return gzread_loop(packed, 16384); },
       [&] { return module_loop(dir, "events.dat.gz", 16384, GzipReader::kZlib); }, 1.10},
  };
  if (disc::kDefaultGzipReader == GzipReader::kIsal) {
    comparisons.push_back({"gzip, 16 KiB blocks, ISA-L reader / gzread (defaults)",
                           [&] { return gzread_loop(packed, 16384); },
                           [&] { return module_loop(dir, "events.dat.gz", 16384, GzipReader::kIsal); }, 2.2});
    comparisons.push_back({"gzip, 512-byte blocks, ISA-L reader / gzread (defaults)",
                           [&] { return gzread_loop(packed, 512); },
                           [&] { return module_loop(dir, "events.dat.gz", 512, GzipReader::kIsal); }, 1.5});
  }
  std::printf("%-56s %10s %10s %7s %6s\n", "comparison", "base MB/s", "module MB/s", "ratio", "bar");
  bool all_met = true;
  for (const Comparison& c : comparisons) {
    double best_base = 1e30, best_module = 1e30;
    long long bytes = 0;
    for (int round = 0; round < kRounds; ++round) {
      // Alternate the order, so that drift in the machine's speed
      // favours neither side.
      Result base, module;
      if (round % 2 == 0) {
        base = in_child(c.baseline);
        module = in_child(c.module);
      } else {
        module = in_child(c.module);
        base = in_child(c.baseline);
      }
      if (base.bytes != module.bytes) {
        std::fprintf(stderr, "disc_bench: %s: %lld bytes against %lld\n", c.what, module.bytes, base.bytes);
        return 1;
      }
      bytes = base.bytes;
      best_base = std::min(best_base, base.seconds);
      best_module = std::min(best_module, module.seconds);
    }
    const double ratio = best_base / best_module;
    all_met = all_met && ratio >= c.bar;
    std::printf("%-56s %10.0f %10.0f %7.3f %6.2f%s\n", c.what, bytes / best_base / 1e6, bytes / best_module / 1e6,
                ratio, c.bar, ratio >= c.bar ? "" : "  below the bar");
  }
  return all_met ? 0 : 1;
}
