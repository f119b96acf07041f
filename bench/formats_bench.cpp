// Decoding speed of the formats besides gzip through the module's logic,
// against each format's own tool decoding the same file to /dev/null
// (zstd -dc, xz -dc, bzip2 -dc, lz4 -dc).  The data: event data (as the
// main benchmark's), compressed by each tool at its default level (xz on 4
// threads, so in blocks of 24 MiB, each decoded on one thread here and by
// xz -dc alike), made once in DATA_DIR and kept.  Every measurement runs in a fresh process,
// the page cache warm; the rounds take the tool and the module's settings
// in turn, each round starting one later, and the table gives the medians
// of the MB/s of output and of the ratios to the tool in the same round.
// The module reads ahead by default (DISC_THREADS unset) and in the
// host's thread (DISC_THREADS=0), in blocks of 16 KiB, with no host work.
// The default must reach 0.9 times the tool: a ratio below is marked
// MISSED and makes the exit status 1.  A tool that is not installed skips
// its format.
//
// usage: formats_bench DATA_DIR [MIB] [FORMAT ...]   (default 256 MiB)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "event_data.h"
#include "formats/formats.h"
#include "module/block_source.h"

extern char** environ;

namespace {

struct Format {
  const char* name;
  const char* tool;
  const char* extension;
  std::vector<const char*> compress;  // the tool's default level, to stdout
};

const Format kFormats[] = {
    {"zstd", "zstd", ".zst", {"zstd", "-q", "-c"}},
    {"xz", "xz", ".xz", {"xz", "-T4", "-c"}},  // level 6 in blocks: at one thread, minutes
    {"bzip2", "bzip2", ".bz2", {"bzip2", "-c"}},
    {"lz4", "lz4", ".lz4", {"lz4", "-q", "-c"}},
};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool tool_found(const char* tool) {
  const std::string command = std::string("command -v ") + tool + " > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs `args` with standard input from `in` and output to `out`; its wall
// time, or -1 when it fails.
double run_tool(const std::vector<const char*>& args, const std::string& in, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);
  const double start = now();
  pid_t pid;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? now() - start : -1;
}

// The module's logic over a list of `name` alone, in a fresh process with
// DISC_THREADS as given (null: unset); its wall time, or -1 when it does
// not deliver `bytes`.
double run_module(const std::string& name, const char* threads, long long bytes) {
  const double start = now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (threads) setenv("DISC_THREADS", threads, 1);
    else unsetenv("DISC_THREADS");
    setenv("DISC_FORMATS", "all", 1);
    FILE* list = std::fopen("disc.info", "w");
    if (!list) _exit(3);
    std::fprintf(list, "1 %s 16384\n", name.c_str());
    std::fclose(list);
    FILE* messages = std::fopen("/dev/null", "w");
    int word = 0, *word_pointer = &word;
    disc::BlockSource source("disc.info", messages, messages, &word_pointer);
    int new_file = 0;
    long long total = 0;
    while (source.get_block(&new_file)) total += 16384;
    _exit(total == bytes / 16384 * 16384 ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: formats_bench DATA_DIR [MIB] [FORMAT ...]\n");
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
  std::printf("format  ratio   tool MB/s  module MB/s  serial MB/s  default/tool  serial/tool\n");
  bool met = true;
  for (const Format& f : kFormats) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), f.name) == wanted.end()) continue;
    if (!tool_found(f.tool) || !(disc::formats_built() & disc::format_bit(disc::format_marked(f.extension)))) {
      std::printf("%-6s  skipped: %s not installed, or the module built without it\n", f.name, f.tool);
      continue;
    }
    const std::string packed = data + f.extension;
    if (file_size(packed) <= 0 && run_tool(f.compress, data, packed) < 0) {
      std::fprintf(stderr, "formats_bench: %s cannot compress\n", f.tool);
      return 1;
    }
    warm(packed);
    std::vector<double> tool, module, serial, module_ratio, serial_ratio;
    for (int round = 0; round < kRounds; ++round) {
      double seconds[3] = {};
      for (int i = 0; i < 3; ++i) {
        switch ((round + i) % 3) {
          case 0: seconds[0] = run_tool({f.tool, "-dc"}, packed, "/dev/null"); break;
          case 1: seconds[1] = run_module(packed, nullptr, bytes); break;
          case 2: seconds[2] = run_module(packed, "0", bytes); break;
        }
      }
      if (seconds[0] < 0 || seconds[1] < 0 || seconds[2] < 0) {
        std::fprintf(stderr, "formats_bench: %s: a run failed\n", f.name);
        return 1;
      }
      tool.push_back(bytes / seconds[0] / 1e6);
      module.push_back(bytes / seconds[1] / 1e6);
      serial.push_back(bytes / seconds[2] / 1e6);
      module_ratio.push_back(seconds[0] / seconds[1]);
      serial_ratio.push_back(seconds[0] / seconds[2]);
    }
    const double ratio = median(module_ratio);
    const bool missed = ratio < 0.9;
    met = met && !missed;
    std::printf("%-6s  %5.2f  %10.0f  %11.0f  %11.0f  %12.2f  %11.2f%s\n", f.name,
                static_cast<double>(bytes) / static_cast<double>(file_size(packed)), median(tool), median(module),
                median(serial), ratio, median(serial_ratio), missed ? "  MISSED (0.9)" : "");
    std::fflush(stdout);
  }
  return met ? 0 : 1;
}
