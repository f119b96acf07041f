/*
 * Keeps one record per list entry and renders the records as an aligned table, failure lines and
 * summary counts. Blocks of the entry in progress arrive first, and just their leading bytes are
 * held. The report that finishes the entry then uses those bytes, or the file's own, to tell
 * whether compressed data was handed over undecoded, and resets them for the next entry. Records
 * built elsewhere pass through the same append step, so the byte total stays in line with the
 * records.
 */
#include "entry_table.h"

#include <algorithm>
#include <set>

#include "entry_check.h"

namespace disc_host {
namespace {

using Outcome = disc::EntryReport::Outcome;

// `read` replaces only the word for an entry that was read; the other outcomes have fixed words.
// What is known about compression and the note follow any outcome, after "; ", so a failed entry
// shows them too.
std::string outcome_text(const FinishedEntry& entry, const char* read) {
  std::string text;
  switch (entry.outcome) {
    case disc::EntryReport::kRead: text = read; break;
    case disc::EntryReport::kNotPresent: text = "not present"; break;
    case disc::EntryReport::kEmpty: text = "empty"; break;
    case disc::EntryReport::kReadError: text = "read error: " + entry.reason; break;
    case disc::EntryReport::kSkipped: text = "skipped: " + entry.reason; break;
  }
  if (!entry.compressed.empty()) text += "; delivered compressed: " + entry.compressed;
  if (!entry.note.empty()) text += "; " + entry.note;
  return text;
}

std::string name_text(const FinishedEntry& entry) { return entry.name.empty() ? "-" : entry.name; }

}  // namespace

bool FinishedEntry::failed() const {
  return outcome == disc::EntryReport::kNotPresent || outcome == disc::EntryReport::kReadError ||
         outcome == disc::EntryReport::kSkipped;
}

// The order of the tests matters: a named format wins over the plain gzip case, so 1 with "" gives
// "gzip" but 1 with "zstd" gives "zstd". With 0, "" and "zstd" the result is "plain (zstd not
// asked for)".
std::string kind_text(int is_compressed, const char* format, const char* not_asked) {
  if (is_compressed < 0) return "-";
  if (*format) return format;
  if (is_compressed) return "gzip";
  return *not_asked ? std::string("plain (") + not_asked + " not asked for)" : "plain";
}

// Zero takes the plural: "0 read errors".
std::string plural(long long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Expects the entry's blocks to have gone through delivered() before this call, since head_ is
// judged here.
void EntryTable::entry_finished(const disc::EntryReport& report) {
  FinishedEntry entry;
  entry.number = report.number;
  entry.name = report.name;
  entry.is_compressed = report.is_compressed;
  entry.kind = kind_text(report.is_compressed, report.format, report.not_asked);
  entry.outcome = report.outcome;
  entry.reason = report.reason;
  entry.blocks = report.blocks;
  entry.bytes = report.bytes;
  entry.dropped = report.dropped;
  entry.index = report.index;
  // Delivered as it stands: the first bytes delivered tell whether it was
  // compressed.  A gzip-named file was delivered as it stands when its
  // file's first bytes are not gzip's.
  const bool opened = report.outcome == disc::EntryReport::kRead || report.outcome == disc::EntryReport::kReadError;
  if (report.is_compressed == 0 && report.blocks > 0) {
    entry.compressed = delivered_compressed(entry.name, head_, asked_, &entry.not_asked);
  } else if (opened && report.is_compressed == 1 && !*report.format) {
    // For a name that marks gzip, the delivered bytes may already be decoded, so the file itself
    // is looked at. When no bytes can be had from it, nothing is claimed about the entry.
    const std::string file = file_head(entry.name);
    if (!file.empty() && magic_format(file) != "gzip") {
      entry.compressed = delivered_compressed(entry.name, file, asked_, &entry.not_asked);
      // The note is the fallback for data of no recognised compressed format, so an entry gets
      // either `compressed` or this note here, not both.
      if (entry.compressed.empty()) entry.note = kNotGzip;
    }
  }
  // Cleared whichever branch ran; otherwise the next entry would be judged by this one's first
  // bytes.
  head_.clear();
  add(std::move(entry));
}

// Gathers the head across blocks, so short first blocks still add up: with 2 bytes missing, a
// block of 512 gives its first 2. `size` must not be negative, as the cast would make it huge.
void EntryTable::delivered(const char* block, int size) {
  if (head_.size() < kMagicBytes)
    head_.append(block, std::min(kMagicBytes - head_.size(), static_cast<size_t>(size)));
}

void EntryTable::add(FinishedEntry entry) {
  // An empty name together with a skip marks the entry that the list could not yield.
  // set_unreadable() has to come before this call for the reason to name the place.
  if (entry.name.empty() && entry.outcome == disc::EntryReport::kSkipped && !unreadable_.empty())
    entry.reason = "cannot read it from the list (" + unreadable_ + "); no more entries are read";
  bytes_ += entry.bytes;
  entries_.push_back(std::move(entry));
}

bool EntryTable::any_failed() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const FinishedEntry& e) { return e.failed(); });
}

// Both numbers count from 1, hence the - 1: in a part whose first entry is 8, entry 2 is 8 + 2 - 1
// = 9 of the whole list.
std::string EntryTable::label(long long number) const {
  std::string text = "entry " + std::to_string(number);
  if (part_.part) text += ", " + std::to_string(part_.first + number - 1) + " of the whole list";
  return text;
}

// Builds all rows as text before writing any, because a column's width depends on its longest
// cell. The heading, right_aligned and each row must gain the optional columns under the same
// conditions and at the same positions.
void EntryTable::print(FILE* out, const char* read) const {
  // In a part, the entries' numbers in the whole list beside their own.
  std::vector<std::vector<std::string>> rows = {{"entry", "name", "kind", "outcome", "blocks", "bytes", "dropped"}};
  std::vector<bool> right_aligned = {true, false, false, false, true, true, true};
  if (part_.part) {
    rows[0].insert(rows[0].begin() + 1, "of list");
    right_aligned.insert(right_aligned.begin() + 1, true);
  }
  // With a window index at work, what it did for each entry: read with
  // its checkpoints ("used"), and whether one was written after the read.
  const bool index = std::any_of(entries_.begin(), entries_.end(),
                                 [](const FinishedEntry& e) { return e.index.used || e.index.written; });
  if (index) {
    rows[0].push_back("index");
    right_aligned.push_back(false);
  }
  for (const FinishedEntry& e : entries_) {
    rows.push_back({std::to_string(e.number), name_text(e), e.kind, outcome_text(e, read), std::to_string(e.blocks),
                    std::to_string(e.bytes), std::to_string(e.dropped)});
    if (index)
      rows.back().push_back(e.index.used && e.index.written ? "used, written"
                            : e.index.used                  ? "used"
                            : e.index.written               ? "written"
                                                            : "-");
    if (part_.part) rows.back().insert(rows.back().begin() + 1, std::to_string(part_.first + e.number - 1));
  }
  // The heading counts towards the widths, so a table without entries still prints properly.
  std::vector<int> width(rows[0].size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], static_cast<int>(row[i].size()));
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i)  // the last column unpadded on the right
      std::fprintf(out, right_aligned[i] ? "%s%*s" : "%s%-*s", i ? "  " : "", i + 1 < row.size() || right_aligned[i] ? width[i] : 0,
                   row[i].c_str());
    std::fputc('\n', out);
  }
}

// A failed entry's line already carries its compression and note through outcome_text, so both are
// written separately only for entries that did not fail. Such an entry gets two lines if it has
// both.
void EntryTable::print_failures(FILE* out) const {
  for (const FinishedEntry& e : entries_) {
    const std::string which = "disc-host: " + label(e.number) + " (" + name_text(e) + "): ";
    if (e.failed()) std::fprintf(out, "%s%s\n", which.c_str(), outcome_text(e, "read").c_str());
    else if (!e.compressed.empty()) std::fprintf(out, "%sdelivered compressed: %s\n", which.c_str(), e.compressed.c_str());
    if (!e.note.empty() && !e.failed()) std::fprintf(out, "%s%s\n", which.c_str(), e.note.c_str());
  }
}

std::string EntryTable::counts(const char* read) const {
  auto count = [this](Outcome outcome) {
    return static_cast<long long>(std::count_if(entries_.begin(), entries_.end(),
                                                [outcome](const FinishedEntry& e) { return e.outcome == outcome; }));
  };
  return std::to_string(count(disc::EntryReport::kRead)) + " " + read + ", " +
         std::to_string(count(disc::EntryReport::kNotPresent)) + " not present, " +
         std::to_string(count(disc::EntryReport::kEmpty)) + " empty, " +
         plural(count(disc::EntryReport::kReadError), "read error", "read errors") + ", " +
         std::to_string(count(disc::EntryReport::kSkipped)) + " skipped";
}

// Splits the compressed entries by whether a format left out explains them. With two zstd entries
// not asked for and one unexplained, the text is "3 entries delivered compressed: zstd not asked
// for (-F zstd); 1 under a name that does not mark its format".
std::string EntryTable::compressed_count() const {
  long long compressed = 0, otherwise = 0;
  std::set<std::string> not_asked;  // in the order of their names, which is stable
  for (const FinishedEntry& e : entries_) {
    if (e.compressed.empty()) continue;
    ++compressed;
    if (e.not_asked.empty()) ++otherwise;
    else not_asked.insert(e.not_asked);
  }
  if (!compressed) return "";
  // The same formats joined twice: "xz, zstd" for reading, and "xz,zstd" without a space so that
  // it stays one argument after -F.
  std::string names, option;
  for (const std::string& name : not_asked) {
    names += (names.empty() ? "" : ", ") + name;
    option += (option.empty() ? "" : ",") + name;
  }
  std::string text = plural(compressed, "entry", "entries") + " delivered compressed";
  const std::string misnamed = otherwise == 1 ? "a name that does not mark its format"
                                              : "names that do not mark their format";
  // With no format to name, the -F hint would have nothing to offer, so the text ends here.
  if (not_asked.empty()) return text + " under " + misnamed;
  text += ": " + names + " not asked for (-F " + option + ")";
  if (otherwise) text += "; " + std::to_string(otherwise) + " under " + misnamed;
  return text;
}

}  // namespace disc_host
