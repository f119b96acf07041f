#include "entry_table.h"

#include <algorithm>
#include <array>

namespace disc_host {
namespace {

using Outcome = disc::EntryReport::Outcome;

std::string outcome_text(const FinishedEntry& entry) {
  switch (entry.outcome) {
    case disc::EntryReport::kRead: return "read";
    case disc::EntryReport::kNotPresent: return "not present";
    case disc::EntryReport::kEmpty: return "empty";
    case disc::EntryReport::kReadError: return "read error: " + entry.reason;
    case disc::EntryReport::kSkipped: return "skipped: " + entry.reason;
  }
  return "?";
}

std::string name_text(const FinishedEntry& entry) { return entry.name.empty() ? "-" : entry.name; }

}  // namespace

bool FinishedEntry::failed() const {
  return outcome == disc::EntryReport::kNotPresent || outcome == disc::EntryReport::kReadError ||
         outcome == disc::EntryReport::kSkipped;
}

std::string kind_text(int is_compressed, const char* format, const char* not_asked) {
  if (is_compressed < 0) return "-";
  if (*format) return format;
  if (is_compressed) return "gzip";
  return *not_asked ? std::string("plain (") + not_asked + " not asked for)" : "plain";
}

void EntryTable::entry_finished(const disc::EntryReport& report) {
  entries_.push_back({report.number, report.name, report.is_compressed,
                      kind_text(report.is_compressed, report.format, report.not_asked), report.outcome, report.reason,
                      report.blocks, report.bytes, report.dropped});
  bytes_ += report.bytes;
}

bool EntryTable::any_failed() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const FinishedEntry& e) { return e.failed(); });
}

void EntryTable::print(FILE* out) const {
  using Row = std::array<std::string, 7>;
  static constexpr bool kRightAligned[] = {true, false, false, false, true, true, true};
  std::vector<Row> rows = {{"entry", "name", "kind", "outcome", "blocks", "bytes", "dropped"}};
  for (const FinishedEntry& e : entries_)
    rows.push_back({std::to_string(e.number), name_text(e), e.kind, outcome_text(e),
                    std::to_string(e.blocks), std::to_string(e.bytes), std::to_string(e.dropped)});
  std::array<int, 7> width{};
  for (const Row& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], static_cast<int>(row[i].size()));
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.size(); ++i)
      std::fprintf(out, kRightAligned[i] ? "%s%*s" : "%s%-*s", i ? "  " : "", width[i], row[i].c_str());
    std::fputc('\n', out);
  }
}

void EntryTable::print_failures(FILE* out) const {
  for (const FinishedEntry& e : entries_)
    if (e.failed())
      std::fprintf(out, "disc-host: entry %d (%s): %s\n", e.number, name_text(e).c_str(), outcome_text(e).c_str());
}

std::string EntryTable::counts() const {
  auto count = [this](Outcome outcome) {
    return std::to_string(std::count_if(entries_.begin(), entries_.end(),
                                        [outcome](const FinishedEntry& e) { return e.outcome == outcome; }));
  };
  const std::string errors = count(disc::EntryReport::kReadError);
  return count(disc::EntryReport::kRead) + " read, " + count(disc::EntryReport::kNotPresent) + " not present, " +
         count(disc::EntryReport::kEmpty) + " empty, " + errors + (errors == "1" ? " read error, " : " read errors, ") +
         count(disc::EntryReport::kSkipped) + " skipped";
}

}  // namespace disc_host
