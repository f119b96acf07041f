// What it costs to compare a file's bytes before its entry decoded ahead
// is given to the host: a list of many gzip files of about 8 MiB each, all
// decoded ahead, read whole with the comparison and without it, rounds
// taken alternately.  Prints the ratio of the medians (with / without)
// and the median of each pair's ratio.
//
//   entries_ahead_bench DATA_DIR [FILES] [ROUNDS] [THREADS]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ahead/entries_ahead.h"
#include "bench_support.h"
#include "event_data.h"
#include "gzip/parallel/parallel_inflate.h"
#include "module/block_source.h"

namespace {

int debug_word = 0;
int* debug_pointer = &debug_word;

// Each file is made once and kept for later runs.
void write_file(const std::string& path, const std::string& bytes) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(bytes.size())) return;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) std::exit(3);
}

// Seconds to read the whole list, and the entries decoded ahead and given.
double read_list(const std::string& list, uint64_t* used) {
  FILE* out = std::fopen("/dev/null", "w");
  if (!out) std::exit(3);
  const uint64_t before = disc::entries_ahead_counts().used;
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_ptr<disc::BlockSource> source(new disc::BlockSource(list.c_str(), out, out, &debug_pointer));
    int new_file = 0;
    while (source->get_block(&new_file)) new_file = 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *used = disc::entries_ahead_counts().used - before;
  std::fclose(out);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: entries_ahead_bench DATA_DIR [FILES] [ROUNDS] [THREADS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 24;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 11;
  const char* threads = argc > 4 ? argv[4] : "8";
  mkdir(dir.c_str(), 0755);
  // Event data deflates to about 70 per cent: 11 MiB of it makes a file
  // of about 8 MiB.
  std::string list = std::to_string(files) + "\n";
  long long file_bytes = 0;
  for (int i = 0; i < files; ++i) {
    const std::string path = dir + "/ahead" + std::to_string(i) + ".dat.gz";
    const std::string packed = compressed(disc::event_data(11 << 20, 100 + static_cast<unsigned>(i)), 6, 31);
    write_file(path, packed);
    file_bytes += static_cast<long long>(packed.size());
    list += path + " 16384\n";
  }
  const std::string list_path = dir + "/ahead.info";
  write_file(list_path, list);
  setenv("DISC_THREADS", threads, 1);
  disc::ParallelSettings settings;
  settings.pace = disc::ParallelPace::kAlways;  // decoded ahead, whatever this machine's pace
  disc::set_parallel_settings(settings);

  uint64_t used = 0;
  read_list(list_path, &used);  // the files into the page cache
  std::vector<double> with, without, pairs;
  uint64_t used_with = 0, used_without = 0;
  for (int r = 0; r < rounds; ++r) {
    double t[2];
    for (int k = 0; k < 2; ++k) {
      const bool compared = (r + k) % 2 == 0;  // each arm first in every other round
      disc::set_entries_ahead_bytes_compared(compared);
      t[compared ? 0 : 1] = read_list(list_path, &used);
      (compared ? used_with : used_without) += used;
    }
    with.push_back(t[0]);
    without.push_back(t[1]);
    pairs.push_back(t[0] / t[1]);
  }
  disc::set_entries_ahead_bytes_compared(true);
  std::printf("%d gzip files of %.1f MiB on average, 16 KiB blocks, no host work, DISC_THREADS=%s, %d rounds\n", files,
              static_cast<double>(file_bytes) / files / (1 << 20), threads, rounds);
  std::printf("entries decoded ahead and given, per round: %.1f with the comparison, %.1f without\n",
              static_cast<double>(used_with) / rounds, static_cast<double>(used_without) / rounds);
  std::printf("bytes compared / not compared: %.3f (medians), %.3f (median of the pairs)\n",
              median(with) / median(without), median(pairs));
  return 0;
}
