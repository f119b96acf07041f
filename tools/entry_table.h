// disc-host: what became of each entry of the list, as the module's logic
// built in reports it: the --entries table, the failed entries and the
// counts of the summary.
#ifndef DISC_ENTRY_TABLE_H
#define DISC_ENTRY_TABLE_H

#include <cstdio>
#include <string>
#include <vector>

#include "module/block_source.h"

namespace disc_host {

// One entry's report, kept beyond the observer's call.
struct FinishedEntry {
  int number = 0;          // its place in the list, from 1
  std::string name;        // "" when it cannot be read from the list
  int is_compressed = -1;  // -1 when not tested
  std::string kind;        // what it was read as (kind_text)
  disc::EntryReport::Outcome outcome = disc::EntryReport::kRead;
  std::string reason;      // for a read error or a skipped entry
  long long blocks = 0, bytes = 0, dropped = 0;
  // Not present, a read error or skipped: the run did not read it whole.
  // An empty entry is no failure.
  bool failed() const;
};

// What an entry is read as: "plain", "gzip", "zstd", ..., or, for a name
// that marks a format not asked for, "plain (zstd not asked for)"; "-" when
// its name was not tested (`is_compressed` below 0).
std::string kind_text(int is_compressed, const char* format, const char* not_asked);

// Collects the module logic's report on each entry as it is finished.
class EntryTable : public disc::EntryObserver {
 public:
  void entry_finished(const disc::EntryReport& report) override;

  // The entries finished so far, in list order.
  const std::vector<FinishedEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  // The bytes delivered from them.
  long long bytes() const { return bytes_; }
  bool any_failed() const;

  // Writes the table to `out`: a heading, then one row per entry, with the
  // columns aligned.
  void print(FILE* out) const;
  // Writes one line per failed entry to `out`: "disc-host: entry N (NAME):
  // what happened".
  void print_failures(FILE* out) const;
  // "R read, N not present, E empty, D read errors, S skipped".
  std::string counts() const;

 private:
  std::vector<FinishedEntry> entries_;
  long long bytes_ = 0;
};

}  // namespace disc_host

#endif
