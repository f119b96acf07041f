// disc-host --entries: what became of each entry of the list, as a table.
#ifndef DISC_ENTRY_TABLE_H
#define DISC_ENTRY_TABLE_H

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "block_source.h"

namespace disc_host {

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
