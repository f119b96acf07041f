#include "progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "io/reader.h"

namespace disc_host {
namespace {

// The length field of the trailer at the end of a gzip file: the last
// member's decompressed size modulo 2^32; 0 when it cannot be read.
long long trailer_length(const std::string& name) {
  FILE* file = std::fopen(name.c_str(), "rb");
  if (!file) return 0;
  unsigned char field[4];
  const bool got = std::fseek(file, -4, SEEK_END) == 0 && std::fread(field, 1, 4, file) == 4;
  std::fclose(file);
  if (!got) return 0;
  return static_cast<long long>(field[0] | field[1] << 8 | field[2] << 16 | static_cast<unsigned long>(field[3]) << 24);
}

std::string duration_text(double seconds) {
  const long long s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

}  // namespace

Progress::Progress(const std::vector<ListedEntry>& entries) {
  for (const ListedEntry& listed : entries) {
    Entry entry;
    entry.name = listed.name;
    struct stat st;
    if (!listed.skipped() && stat(listed.name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      entry.on_disc = static_cast<long long>(st.st_size);
    entry.gzip = disc::marks_gzip(listed.name.c_str());
    before_.push_back(total_);
    total_ += entry.on_disc;
    entries_.push_back(std::move(entry));
  }
}

long long Progress::done_on_disc(size_t current, long long current_bytes) {
  if (current >= entries_.size()) return total_;
  Entry& entry = entries_[current];
  long long part = std::min(current_bytes, entry.on_disc);
  if (entry.gzip) {
    if (entry.unpacked < 0) entry.unpacked = trailer_length(entry.name);
    long long unpacked = entry.unpacked;
    if (unpacked > 0)  // a file over 4 GiB: the length the bytes so far allow
      while (unpacked < current_bytes) unpacked += 1LL << 32;
    part = unpacked > 0 ? static_cast<long long>(static_cast<double>(entry.on_disc) * current_bytes / unpacked) : 0;
  }
  return before_[current] + part;
}

std::string Progress::line(size_t current, long long current_bytes, long long bytes, double seconds) {
  char text[512];
  const double rate = seconds > 0 ? bytes / seconds / 1e6 : 0.0;
  if (current >= entries_.size()) {
    std::snprintf(text, sizeof text, "disc-host: %lld bytes, %.1f MB/s", bytes, rate);
    return text;
  }
  const long long done = done_on_disc(current, current_bytes);
  const double share = total_ > 0 ? 100.0 * done / total_ : 100.0;
  const std::string left =
      done > 0 && seconds > 0 ? duration_text(static_cast<double>(total_ - done) * seconds / done) : "?";
  std::snprintf(text, sizeof text,
                "disc-host: %.1f%% of %.1f MB on disc, entry %zu of %zu: %.200s, %lld bytes, %.1f MB/s, %s left", share,
                total_ / 1e6, current + 1, entries_.size(), entries_[current].name.c_str(), bytes, rate, left.c_str());
  return text;
}

}  // namespace disc_host
