#include "list_parts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "io/list_reader.h"
#include "module/block_source.h"

namespace disc_host {
namespace {

Error error(Error::Code code, const std::string& what) { return {code, what}; }

std::string system_reason() { return std::strerror(errno); }

// The fewest parts of at most `cap` bytes each that `bytes` fits in.
int parts_needed(const std::vector<long long>& bytes, long long cap) {
  int parts = 1;
  long long sum = 0;
  for (const long long b : bytes) {
    if (sum + b > cap) {
      ++parts;
      sum = 0;
    }
    sum += b;
  }
  return parts;
}

// The smallest largest part that a split into `parts` parts can have.
long long smallest_cap(const std::vector<long long>& bytes, int parts) {
  long long low = *std::max_element(bytes.begin(), bytes.end());
  long long high = std::accumulate(bytes.begin(), bytes.end(), 0LL);
  while (low < high) {
    const long long mid = low + (high - low) / 2;
    if (parts_needed(bytes, mid) <= parts)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

bool has_space(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return disc::is_list_space(c); });
}

// Creates `dir` and those of its parents that do not exist yet.
Error make_directories(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string path = dir.substr(0, slash);
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
      return error(Error::kCannotWrite, "cannot create " + path + ": " + system_reason());
    if (slash == std::string::npos) return {};
  }
}

// Whether `dir` is an empty directory; an error when it is not, or cannot
// be told.  A `dir` that does not exist yet is created, with its parents.
Error prepare_directory(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return error(Error::kCannotWrite, "cannot use " + dir + ": " + system_reason());
    return make_directories(dir);
  }
  if (!S_ISDIR(st.st_mode)) return error(Error::kBadDirectory, dir + " is not a directory");
  DIR* listing = opendir(dir.c_str());
  if (!listing) return error(Error::kCannotWrite, "cannot read " + dir + ": " + system_reason());
  bool empty = true;
  while (const dirent* item = readdir(listing))
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) empty = false;
  closedir(listing);
  if (!empty) return error(Error::kBadDirectory, dir + " is not empty: the parts go into an empty directory");
  return {};
}

// Writes entries `first` to `end` - 1, by their names in `names`, as the
// list file `path`.
Error write_part(const std::string& path, const std::vector<std::string>& names,
                 const std::vector<ListedEntry>& entries, size_t first, size_t end) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return error(Error::kCannotWrite, "cannot write " + path + ": " + system_reason());
  bool written = std::fprintf(file, "%zu\n", end - first) > 0;
  for (size_t i = first; i < end && written; ++i)
    written = std::fwrite(names[i].data(), 1, names[i].size(), file) == names[i].size() &&
              std::fprintf(file, " %d\n", entries[i].blocksize) > 0;
  if (std::fclose(file) != 0) written = false;
  if (!written) return error(Error::kCannotWrite, "cannot write " + path + ": " + system_reason());
  return {};
}

// Writes the table of `parts` as the file `path`: per part its number,
// the first and last entry of the whole list that it holds (- for none),
// its entries and its bytes on disc, tab-separated under a header line.
Error write_table(const std::string& path, const std::vector<Part>& parts) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return error(Error::kCannotWrite, "cannot write " + path + ": " + system_reason());
  bool written = std::fputs("part\tfirst\tlast\tentries\tbytes\n", file) >= 0;
  for (size_t k = 0; k < parts.size() && written; ++k) {
    const Part& part = parts[k];
    if (part.entries)
      written = std::fprintf(file, "%zu\t%zu\t%zu\t%zu\t%lld\n", k + 1, part.first + 1, part.first + part.entries,
                             part.entries, part.bytes) > 0;
    else
      written = std::fprintf(file, "%zu\t-\t-\t0\t0\n", k + 1) > 0;
  }
  if (std::fclose(file) != 0) written = false;
  if (!written) return error(Error::kCannotWrite, "cannot write " + path + ": " + system_reason());
  return {};
}

// The next token of `in` (at most kShown of its characters shown, and
// "..." for the rest), counting the newlines before it into *line; false at
// the end of the file.
bool next_token(FILE* in, int* line, std::string* token) {
  constexpr size_t kShown = 60;
  int c;
  while ((c = std::fgetc(in)) != EOF && disc::is_list_space(c))
    if (c == '\n') ++*line;
  if (c == EOF) return false;
  token->clear();
  for (; c != EOF && !disc::is_list_space(c); c = std::fgetc(in))
    if (token->size() < kShown) token->push_back(c ? static_cast<char>(c) : '?');
    else if (token->size() == kShown) token->append("...");
  if (c == '\n') std::ungetc(c, in);  // the next token's line counts it
  return true;
}

// Where the reading of `in` stopped, its tokens from byte `at` on not
// being what was wanted: `tokens` of them (1 for the count, 2 for an
// entry's name and block size), shown as `line 2: "a.dat 512x"`, or the
// last line with any text when the list ends first.
std::string where_unreadable(FILE* in, long at, int tokens) {
  std::rewind(in);
  int line = 1, last_text_line = 0;
  for (long i = 0; i < at; ++i) {
    const int c = std::fgetc(in);
    if (c == EOF) break;
    if (c == '\n') ++line;
    else if (!disc::is_list_space(c)) last_text_line = line;
  }
  std::string text, token;
  int first_line = 0, found = 0;
  for (; found < tokens && next_token(in, &line, &token); ++found) {
    if (!found) first_line = line;
    text += (found ? " " : "") + token;
  }
  if (!found) return last_text_line ? "the list ends at line " + std::to_string(last_text_line) : "the list is empty";
  return "line " + std::to_string(first_line) + ": \"" + text + "\"" + (found < tokens ? ", then the list ends" : "");
}

// Writes the kPartInfo of part `k` (from 1) of `parts` as the file `path`.
Error write_part_info(const std::string& path, size_t k, size_t parts, const Part& part, const std::string& list) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return error(Error::kCannotWrite, "cannot write " + path + ": " + system_reason());
  bool written = std::fprintf(file, "part\tparts\tfirst\tentries\tlist\n%zu\t%zu\t%zu\t%zu\t%s\n", k, parts,
                              part.first + 1, part.entries, list.c_str()) > 0;
  if (std::fclose(file) != 0) written = false;
  if (!written) return error(Error::kCannotWrite, "cannot write " + path + ": " + system_reason());
  return {};
}

}  // namespace

bool ListedEntry::skipped() const {
  return name_too_long || blocksize < 1 || blocksize > disc::kBlockBufferSize;
}

Error read_listing(const char* path, Listing* listing) {
  FILE* file = std::fopen(path, "r");
  if (!file) return error(Error::kListUnreadable, std::string("cannot read ") + path + ": " + system_reason());
  *listing = Listing();
  listing->path = path;
  if (!disc::read_list_count(file, &listing->count)) {
    listing->unreadable = where_unreadable(file, 0, 1);
    std::fclose(file);
    return error(Error::kListUnreadable,
                 std::string(path) + ": the number of entries cannot be read (" + listing->unreadable + ")");
  }
  disc::ListEntry entry;
  ListedEntry listed;
  for (int i = 0; i < listing->count; ++i) {
    const long at = std::ftell(file);
    const disc::ListEntry::Status status = disc::read_list_entry(file, &entry, &listed.name);
    if (status == disc::ListEntry::kIncomplete) {
      listing->unreadable = where_unreadable(file, at, 2);
      break;
    }
    listed.blocksize = entry.blocksize;
    listed.name_too_long = status == disc::ListEntry::kNameTooLong;
    listing->entries.push_back(listed);
  }
  std::fclose(file);
  return {};
}

std::vector<size_t> balanced_parts(const std::vector<long long>& bytes, int parts) {
  const size_t n = bytes.size();
  std::vector<size_t> starts(static_cast<size_t>(parts), n);
  if (n == 0) return starts;
  const long long cap = smallest_cap(bytes, parts);

  std::vector<long long> before(n + 1, 0);  // before[i]: bytes of entries 0 .. i-1
  std::partial_sum(bytes.begin(), bytes.end(), before.begin() + 1);
  // needed[i]: the fewest parts of at most `cap` that entries i .. n-1 fit in.
  std::vector<int> needed(n + 1, 0);
  std::vector<size_t> reach(n);  // reach[i]: the most entries from i that fit in one part
  for (size_t i = 0, j = 0; i < n; ++i) {
    j = std::max(j, i + 1);
    while (j < n && before[j + 1] - before[i] <= cap) ++j;
    reach[i] = j;
  }
  for (size_t i = n; i-- > 0;) needed[i] = 1 + needed[reach[i]];

  // Every part takes at least one entry while any are left, and leaves one
  // for each part after it while there are enough, so that the parts
  // without entries come last.  Neither costs the smallest largest part:
  // one entry alone always fits (cap >= the largest), and a split with a
  // part of two or more entries stays within cap when that part is cut.
  size_t next = 0;
  for (int part = 0; part < parts; ++part) {
    starts[static_cast<size_t>(part)] = next;
    const size_t parts_after = static_cast<size_t>(parts - 1 - part);
    const size_t left = n - next;
    const size_t most = left > parts_after ? left - parts_after : std::min<size_t>(left, 1);
    const long double share = static_cast<long double>(before[n] - before[next]) / (parts_after + 1);
    long long sum = 0;
    for (size_t taken = 0; taken < most; ++taken) {
      const long long with_next = sum + bytes[next];
      if (with_next > cap) break;
      const bool must_take = taken == 0 || needed[next] > static_cast<int>(parts_after);  // else the rest would not fit
      const bool nearer = std::fabs(static_cast<long double>(with_next) - share) <=
                          std::fabs(static_cast<long double>(sum) - share);
      if (!must_take && !nearer) break;
      sum = with_next;
      ++next;
    }
  }
  return starts;
}

Error write_parts(const Listing& listing, int parts, const std::string& dir, const std::string& cwd,
                  const std::string& list, std::vector<Part>* written) {
  if (!listing.complete())
    return error(Error::kListUnreadable, listing.path + ": entry " + std::to_string(listing.entries.size() + 1) +
                                             " of " + std::to_string(listing.count) + " cannot be read (" +
                                             listing.unreadable +
                                             "; the module stops there): mend the list or its count");
  // Each part's names, absolute, and what each entry's file holds on disc.
  std::vector<std::string> names;
  std::vector<long long> bytes;
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const ListedEntry& entry = listing.entries[i];
    std::string name = entry.name[0] == '/' ? entry.name : cwd + "/" + entry.name;
    const std::string which = listing.path + ": entry " + std::to_string(i + 1) + " (" + entry.name + ")";
    if (has_space(name))
      return error(Error::kNameUnusable,
                   which + ": made absolute, its name holds white space, which a list cannot carry");
    if (!entry.name_too_long && name.size() > static_cast<size_t>(disc::kMaxNameLength))
      return error(Error::kNameUnusable, which + ": its absolute name has over " +
                                             std::to_string(disc::kMaxNameLength) +
                                             " characters, which the module rejects");
    struct stat st;
    const bool sized = !entry.skipped() && name.find('\0') == std::string::npos && stat(name.c_str(), &st) == 0;
    bytes.push_back(sized ? static_cast<long long>(st.st_size) : 0);
    names.push_back(std::move(name));
  }

  if (Error failed = prepare_directory(dir)) return failed;
  const std::vector<size_t> starts = balanced_parts(bytes, parts);
  written->clear();
  for (size_t part = 0; part < starts.size(); ++part) {
    const size_t first = starts[part], end = part + 1 < starts.size() ? starts[part + 1] : names.size();
    const std::string part_dir = dir + "/" + std::to_string(part + 1);
    if (mkdir(part_dir.c_str(), 0777) != 0)
      return error(Error::kCannotWrite, "cannot write " + part_dir + ": " + system_reason());
    if (Error failed = write_part(part_dir + "/disc.info", names, listing.entries, first, end)) return failed;
    Part written_part{first, end - first, 0};
    for (size_t i = first; i < end; ++i) written_part.bytes += bytes[i];
    if (Error failed = write_part_info(part_dir + "/" + kPartInfo, part + 1, starts.size(), written_part, list))
      return failed;
    written->push_back(written_part);
  }
  // Last, so that a table in place means every part was written.
  return write_table(dir + "/" + kPartsTable, *written);
}

PartInfo read_part_info(const char* path) {
  PartInfo info;
  FILE* file = std::fopen(path, "r");
  if (!file) return info;
  char list[4096] = "";
  const bool read = std::fscanf(file, "part\tparts\tfirst\tentries\tlist\n%d\t%d\t%lld\t%d\t%4095[^\n]", &info.part,
                                &info.parts, &info.first, &info.entries, list) == 5;
  std::fclose(file);
  if (!read || info.part < 1 || info.part > info.parts || info.first < 1 || info.entries < 0) return PartInfo();
  info.list = list;
  return info;
}

}  // namespace disc_host
