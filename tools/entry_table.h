// disc-host --entries: what became of each entry of the list, as a table.
#ifndef DISC_ENTRY_TABLE_H
#define DISC_ENTRY_TABLE_H

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "block_source.h"

namespace disc_host {

// What an entry is read as: "plain", "gzip", "zstd", ..., or, for a name
// that marks a format not asked for, "plain (zstd not asked for)"; "-" when
// its name was not tested (`is_compressed` below 0).
std::string kind_text(int is_compressed, const char* format, const char* not_asked);

// Collects the module logic's report on each entry as it is finished.
class EntryTable : public disc::EntryObserver {
 public:
  void entry_finished(const disc::EntryReport& report) override;

  // The entries finished so far.
  size_t size() const { return rows_.size(); }

  // Writes the table to `out`: a heading, then one row per entry, with the
  // columns aligned.
  void print(FILE* out) const;

 private:
  // Number, name, kind, outcome, blocks, bytes, dropped.
  using Row = std::array<std::string, 7>;
  std::vector<Row> rows_;
};

}  // namespace disc_host

#endif
