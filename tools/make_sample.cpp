// Writes the sample into a directory: its list, disc.info, and the data
// files it names, but for the one it names and that is not there.  The
// list holds a plain file, a gzip file, a file that is not there, an empty
// file, and a file that does not end on a whole block.
//
// usage: disc-make-sample DIR
#include <zlib.h>

#include <cstdio>
#include <string>

#include "event_data.h"

namespace {

constexpr size_t kBlock = 512;  // the sample list's block size

constexpr char kList[] =
    "5\n"
    "run1.dat 512\n"
    "run2.dat.gz 512\n"
    "not-there.dat 512\n"
    "empty.dat 512\n"
    "run5.dat 512\n";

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
    std::fprintf(stderr, "usage: disc-make-sample DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const bool ok = write_plain(dir + "run1.dat", disc::event_data(64 * kBlock, 1)) &&
                  write_gzip(dir + "run2.dat.gz", disc::event_data(48 * kBlock, 2)) &&
                  write_plain(dir + "empty.dat", "") &&
                  write_plain(dir + "run5.dat", disc::event_data(10 * kBlock + 100, 5)) &&
                  write_plain(dir + "disc.info", kList);
  if (!ok) {
    std::perror("disc-make-sample");
    return 1;
  }
  return 0;
}
