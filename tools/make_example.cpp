// Writes the example's data files into a directory: the files that
// examples/disc.info lists, but for the one it names and that is not there.
//
// usage: disc-make-example DIR
#include <zlib.h>

#include <cstdio>
#include <string>

#include "event_data.h"

namespace {

constexpr size_t kBlock = 512;  // the example list's block size

bool write_plain(const std::string& path, const std::string& data) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  return std::fclose(file) == 0 && written;
}

bool write_gzip(const std::string& path, const std::string& data) {
  gzFile file = gzopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = gzwrite(file, data.data(), static_cast<unsigned>(data.size())) == static_cast<int>(data.size());
  return gzclose(file) == Z_OK && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: disc-make-example DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const bool ok = write_plain(dir + "run1.dat", disc::event_data(64 * kBlock, 1)) &&
                  write_gzip(dir + "run2.dat.gz", disc::event_data(48 * kBlock, 2)) &&
                  write_plain(dir + "empty.dat", "") &&
                  write_plain(dir + "run5.dat", disc::event_data(10 * kBlock + 100, 5));
  if (!ok) {
    std::perror("disc-make-example");
    return 1;
  }
  return 0;
}
