// disc-host: the progress line of a run: the share of the list's bytes on
// disc done, the current entry, the rate and the time left.
#ifndef DISC_PROGRESS_H
#define DISC_PROGRESS_H

#include <string>
#include <vector>

#include "formats/formats.h"
#include "list_parts.h"

namespace disc_host {

// `bytes` in decimal units, to three figures: "812 B", "32.8 kB",
// "1.21 GB".
std::string size_text(long long bytes);

// `text` cut in its middle, with "...", to at most `columns` characters
// (UTF-8 sequences kept whole); as it is when it fits.
std::string cut_middle(const std::string& text, size_t columns);

class Progress {
 public:
  // `entries`: the list's entries, in order, their files examined now;
  // `formats`: those asked for besides gzip (DISC_FORMATS).
  explicit Progress(const std::vector<ListedEntry>& entries, disc::FormatSet formats = 0);

  // The line for a run `seconds` in that has delivered `bytes` in all.
  // `current`: the index of the entry being read (those before it are
  // finished), `current_bytes` delivered of it so far; `current` at or
  // past the end when the entry is not known (a loaded module does not
  // tell), and then only the bytes and the rate are shown.  `columns`: the
  // width of the terminal row it must fit in, with a column to spare (0:
  // any width); the entry's name is cut in its middle to fit, and on a
  // narrow row the words around it are shortened, never the rate or the
  // time left.
  std::string line(size_t current, long long current_bytes, long long bytes, double seconds, unsigned columns = 0);

  // The bytes on disc of the entries before `current`, and the part of
  // entry `current` that `current_bytes` delivered stand for: all of a
  // plain file's delivered bytes, and for a gzip file that share of its
  // compressed size that they are of its decompressed size, as its
  // trailer gives it (which counts the last member only, modulo 4 GiB).
  // A file decoded from another format counts once it is finished: its
  // decompressed size is not known before (its delivered bytes against
  // its size on disc would say it is done long before it is).
  long long done_on_disc(size_t current, long long current_bytes);
  long long total_on_disc() const { return total_; }

 private:
  struct Entry {
    std::string name;
    long long on_disc = 0;   // its file's size; 0 when it cannot be examined
    bool gzip = false;
    bool other_format = false;  // decoded from zstd, xz, bzip2 or lz4
    long long unpacked = -1; // a gzip file's size decompressed, -1 not yet read, 0 unknown
  };
  std::vector<Entry> entries_;
  std::vector<long long> before_;  // bytes on disc of the entries before each
  long long total_ = 0;
};

}  // namespace disc_host

#endif
