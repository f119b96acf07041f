/*
 * Turns what a run has delivered into a one-line status with the share done, the rate and the time
 * left. Construction examines the listed files once and keeps their sizes and running sums; each
 * later call works from that snapshot. A line first has the delivered bytes converted to bytes on
 * disc, the one measure known for plain and compressed entries alike before they are read.
 * Percentage and time left follow from that, and the text is then fitted to the row.
 */
#include "progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "formats/formats.h"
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
  // Least significant byte first: 00 00 01 00 gives 65536. The top byte is widened to unsigned
  // before its shift, since a value of 128 or more would overflow a signed int.
  return static_cast<long long>(field[0] | field[1] << 8 | field[2] << 16 | static_cast<unsigned long>(field[3]) << 24);
}

std::string duration_text(double seconds) {
  // Rounded before it is split, so 59.7 seconds gives "1:00" and never "0:60".
  const long long s = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

// The characters of `text` as a terminal shows them: UTF-8 sequences
// count once.
size_t width_of(const std::string& text) {
  size_t width = 0;
  for (const char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

// Where character `n` of `text` begins (its size past the last).
size_t byte_at(const std::string& text, size_t n) {
  // `n` counts down at first bytes only, as continuation bytes fail the test before `n--`. In
  // "aéb", character 2 is found at byte 3.
  size_t at = 0;
  for (; at < text.size(); ++at)
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && n-- == 0) break;
  return at;
}

}  // namespace

Progress::Progress(const std::vector<ListedEntry>& entries, disc::FormatSet formats) {
  for (const ListedEntry& listed : entries) {
    Entry entry;
    entry.name = listed.name;
    struct stat st;
    // Entries that fail this test keep size 0 and add nothing to the total, but still take a slot,
    // so that indexes match the list's.
    if (!listed.skipped() && stat(listed.name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      entry.on_disc = static_cast<long long>(st.st_size);
    entry.gzip = disc::marks_gzip(listed.name.c_str());
    disc::Format not_asked;
    entry.other_format = disc::format_decoded(listed.name.c_str(), formats, &not_asked) != disc::Format::kNone;
    // Pushed before this entry is added: sizes 100, 0 and 50 give 0, 100 and 100, with a total of
    // 150.
    before_.push_back(total_);
    total_ += entry.on_disc;
    entries_.push_back(std::move(entry));
  }
}

long long Progress::done_on_disc(size_t current, long long current_bytes) {
  if (current >= entries_.size()) return total_;
  Entry& entry = entries_[current];
  // Capped, as a file may have grown since it was examined.
  long long part = std::min(current_bytes, entry.on_disc);
  if (entry.other_format) {
    part = 0;
  } else if (entry.gzip) {
    // Read on first need and kept; a failed read is kept too, as 0.
    if (entry.unpacked < 0) entry.unpacked = trailer_length(entry.name);
    long long unpacked = entry.unpacked;
    if (unpacked > 0)  // a file over 4 GiB: the length the bytes so far allow
      while (unpacked < current_bytes) unpacked += 1LL << 32;
    // Computed in double because the product could overflow 64 bits. With 1000 bytes on disc, 3000
    // delivered of 12000 count as 250.
    part = unpacked > 0 ? static_cast<long long>(static_cast<double>(entry.on_disc) * current_bytes / unpacked) : 0;
  }
  return before_[current] + part;
}

std::string Progress::line(size_t current, long long current_bytes, long long bytes, double seconds,
                           unsigned columns) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f MB/s", seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  if (current >= entries_.size()) return "disc-host: " + size_text(bytes) + " delivered, " + rate;
  const long long done = done_on_disc(current, current_bytes);
  char share[16];
  std::snprintf(share, sizeof share, "%.1f%%", total_ > 0 ? 100.0 * static_cast<double>(done) / total_ : 100.0);
  // Assumes the average pace so far: 25 of 100 bytes done in 10 seconds leaves 75 * 10 / 25 = 30
  // seconds.
  const std::string left =
      done > 0 && seconds > 0 ? duration_text(static_cast<double>(total_ - done) * seconds / done) : "?";
  const std::string& name = entries_[current].name;
  const std::string number = std::to_string(current + 1), count = std::to_string(entries_.size());
  std::string head = "disc-host: " + std::string(share) + " of " + size_text(total_) + " on disc, entry " + number +
                     " of " + count + ": ";
  std::string tail = ", " + size_text(bytes) + " delivered, " + rate + ", " + left + " left";
  if (!columns) return head + name + tail;
  // On a terminal: the room left for the name, with the cursor's column.
  constexpr size_t kLeastOfName = 12;
  // Captures by reference, so it follows the shorter head and tail set below. Signed, because the
  // words alone may exceed the row.
  auto room = [&] { return static_cast<long>(columns) - 1 - static_cast<long>(head.size() + tail.size()); };
  if (room() < static_cast<long>(std::min(kLeastOfName, width_of(name)))) {
    head = std::string(share) + " of " + size_text(total_) + ", " + number + "/" + count + " ";
    tail = ", " + size_text(bytes) + " delivered, " + rate + ", " + left + " left";
  }
  std::string text = head + cut_middle(name, static_cast<size_t>(std::max(room(), 0L))) + tail;
  if (width_of(text) >= columns) text.resize(byte_at(text, columns - 1));  // a row narrower than the rest
  return text;
}

std::string size_text(long long bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0) std::snprintf(text, sizeof text, "%lld B", bytes);
  else std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

std::string cut_middle(const std::string& text, size_t columns) {
  const size_t width = width_of(text);
  if (width <= columns) return text;
  if (columns < 3) return std::string(columns, '.');
  // More of the end, where a path has its file's name.
  const size_t front = (columns - 3) / 3, back = columns - 3 - front;
  // For 12 columns, 3 characters, the dots and the last 6.
  return text.substr(0, byte_at(text, front)) + "..." + text.substr(byte_at(text, width - back));
}

}  // namespace disc_host
