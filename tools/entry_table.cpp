#include "entry_table.h"

#include <algorithm>

namespace disc_host {
namespace {

std::string outcome_text(const disc::EntryReport& report) {
  switch (report.outcome) {
    case disc::EntryReport::kRead: return "read";
    case disc::EntryReport::kNotPresent: return "not present";
    case disc::EntryReport::kEmpty: return "empty";
    case disc::EntryReport::kReadError: return std::string("read error: ") + report.reason;
    case disc::EntryReport::kSkipped: return std::string("skipped: ") + report.reason;
  }
  return "?";
}

}  // namespace

std::string kind_text(int is_compressed, const char* format, const char* not_asked) {
  if (is_compressed < 0) return "-";
  if (*format) return format;
  if (is_compressed) return "gzip";
  return *not_asked ? std::string("plain (") + not_asked + " not asked for)" : "plain";
}

void EntryTable::entry_finished(const disc::EntryReport& report) {
  rows_.push_back({std::to_string(report.number), *report.name ? report.name : "-", kind_text(report.is_compressed, report.format, report.not_asked),
                   outcome_text(report), std::to_string(report.blocks), std::to_string(report.bytes),
                   std::to_string(report.dropped)});
}

void EntryTable::print(FILE* out) const {
  static const Row heading = {"entry", "name", "kind", "outcome", "blocks", "bytes", "dropped"};
  static constexpr bool kRightAligned[] = {true, false, false, false, true, true, true};
  std::array<int, 7> width{};
  auto widen = [&width](const Row& row) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], static_cast<int>(row[i].size()));
  };
  auto print_row = [&](const Row& row) {
    for (size_t i = 0; i < row.size(); ++i)
      std::fprintf(out, kRightAligned[i] ? "%s%*s" : "%s%-*s", i ? "  " : "", width[i], row[i].c_str());
    std::fputc('\n', out);
  };
  widen(heading);
  for (const Row& row : rows_) widen(row);
  print_row(heading);
  for (const Row& row : rows_) print_row(row);
}

}  // namespace disc_host
