// disc-host: what became of each entry of the list, as the module's logic
// built in reports it (or as --check foresees it): the --entries table,
// the failed entries, the entries delivered compressed, and the counts of
// the summary.
#ifndef DISC_ENTRY_TABLE_H
#define DISC_ENTRY_TABLE_H

#include <cstdio>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "list_parts.h"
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
  // Delivered as it stands although its first bytes are a compressed
  // format's: why (delivered_compressed), else empty; and the format, when
  // the name marks it and only DISC_FORMATS left it out.
  std::string compressed;
  std::string not_asked;
  std::string note;        // what else --check found (a name marking gzip over other data, ...)
  disc::IndexUse index;    // what a window index did for it (DISC_INDEX)
  // Not present, a read error or skipped: the run did not read it whole.
  // An empty entry is no failure.
  bool failed() const;
};

// What an entry is read as: "plain", "gzip", "zstd", ..., or, for a name
// that marks a format not asked for, "plain (zstd not asked for)"; "-" when
// its name was not tested (`is_compressed` below 0).
std::string kind_text(int is_compressed, const char* format, const char* not_asked);

// "1 entry", "2 entries": `count` and the noun, singular or plural.
std::string plural(long long count, const char* one, const char* many);

// Collects the module logic's report on each entry as it is finished.
class EntryTable : public disc::EntryObserver {
 public:
  // `asked`: the formats decoded besides gzip (DISC_FORMATS), for telling
  // why an entry was delivered compressed.
  explicit EntryTable(disc::FormatSet asked = 0) : asked_(asked) {}

  void entry_finished(const disc::EntryReport& report) override;
  // A block of the entry in progress, as delivered: its first bytes are
  // looked at when the entry is finished.
  void delivered(const char* block, int size);
  // An entry found otherwise (by --check, or in a file a loaded module read).
  void add(FinishedEntry entry);
  // The text for the entry that cannot be read from the list: where the
  // list could not be read (Listing::unreadable).
  void set_unreadable(const std::string& where) { unreadable_ = where; }
  // The part of a split list that the list read is, so that entries are
  // named by their number in the whole list too.
  void set_part(const PartInfo& part) { part_ = part; }
  const PartInfo& part() const { return part_; }

  // The entries finished so far, in list order.
  const std::vector<FinishedEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  // The bytes delivered from them.
  long long bytes() const { return bytes_; }
  bool any_failed() const;

  // "entry 2", or in a part "entry 2, 9 of the whole list".
  std::string label(long long number) const;

  // Writes the table to `out`: a heading, then one row per entry, with the
  // columns aligned.  `read`: the word for an entry read ("to read" for
  // --check).
  void print(FILE* out, const char* read = "read") const;
  // Writes one line per failed entry or entry delivered compressed to
  // `out`: "disc-host: entry N (NAME): what happened".
  void print_failures(FILE* out) const;
  // "R read, N not present, E empty, D read errors, S skipped", with
  // `read` for the first word.
  std::string counts(const char* read = "read") const;
  // "3 entries delivered compressed: zstd not asked for (-F zstd)"; "" for
  // none.
  std::string compressed_count() const;

 private:
  disc::FormatSet asked_;
  std::vector<FinishedEntry> entries_;
  long long bytes_ = 0;
  std::string head_;  // the first bytes delivered of the entry in progress
  std::string unreadable_;
  PartInfo part_;
};

}  // namespace disc_host

#endif
