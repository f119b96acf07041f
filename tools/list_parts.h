// The list file as the module reads it, for disc-host: the entries that
// the module starts, and the list split into parts for a batch farm.
#ifndef DISC_LIST_PARTS_H
#define DISC_LIST_PARTS_H

#include <string>
#include <vector>

namespace disc_host {

// What went wrong: a code, and a message that says it.
struct Error {
  enum Code {
    kNone,
    kListUnreadable,  // the list cannot be opened, or does not hold what it announces
    kNameUnusable,    // a name that a part's list cannot carry
    kBadDirectory,    // the parts' directory is not an empty directory
    kCannotWrite,     // the parts cannot be written
  };
  Code code = kNone;
  std::string what;
  explicit operator bool() const { return code != kNone; }
};

// One entry as the list gives it.
struct ListedEntry {
  std::string name;            // the whole name token, however long
  int blocksize = 0;
  bool name_too_long = false;  // over the module's limit
  // True when the module skips the entry without opening its file.
  bool skipped() const;
};

// A list file, read by the module's own rules.
struct Listing {
  std::string path;                  // where it was read
  int count = 0;                     // the entries it announces
  std::vector<ListedEntry> entries;  // those it holds, in order, up to the count
  // Where the reading stopped, when the count or an entry cannot be read:
  // the line and the text there, as `line 2: "a.dat 512x"`, or where the
  // list ends; empty when it holds all it announces.
  std::string unreadable;
  // True when it holds every entry it announces; otherwise the module stops
  // at entry entries.size() + 1.
  bool complete() const { return count <= 0 || static_cast<int>(entries.size()) == count; }
};

// Reads the list file at `path` into *listing.  An error when it cannot be
// opened or its count cannot be read (its message names where).
Error read_listing(const char* path, Listing* listing);

// Splits entries whose files have `bytes` bytes into `parts` runs of
// consecutive entries: no other split has a smaller largest part; no part
// is empty while a later one has entries, and there is none when there
// are at least as many entries as parts; and within that each part comes
// as near as it can to an equal share of the bytes still to be given out.
// Returns where each part begins (an index
// into `bytes`; a part ends where the next begins, the last at the end).
// `parts` >= 1.
std::vector<size_t> balanced_parts(const std::vector<long long>& bytes, int parts);

// One part as written.
struct Part {
  size_t first = 0;     // its first entry's index in the whole list
  size_t entries = 0;
  long long bytes = 0;  // on disc
};

// The table of the parts that write_parts writes beside them.
constexpr char kPartsTable[] = "parts.tsv";

// The file beside each part's list that says which entries of the whole
// list it holds, so that a run on the part can name them.
constexpr char kPartInfo[] = "part.tsv";

// What a part's kPartInfo says: the part's number and the parts' count,
// the whole list's number of the part's first entry, the part's entries,
// and the whole list's path.
struct PartInfo {
  int part = 0;        // 0: not a part
  int parts = 0;
  long long first = 0; // from 1
  int entries = 0;
  std::string list;
};

// Writes `listing` split into `parts` parts of consecutive entries,
// balanced by bytes on disc, as `dir`/1/disc.info to `dir`/N/disc.info,
// with relative names made absolute against `cwd`, each with its
// kPartInfo beside it, and then the table `dir`/parts.tsv: per part its
// number, the first and last entry of the whole list that it holds, its
// entries and its bytes.  Every entry stays, in order, also those that the
// module skips; parts without entries come last.  `dir` must be an empty
// directory or not exist yet (it is made, with its parents); the listing
// must be complete.  `list` is the whole list's path, for kPartInfo.
// *written receives the parts.
Error write_parts(const Listing& listing, int parts, const std::string& dir, const std::string& cwd,
                  const std::string& list, std::vector<Part>* written);

// Reads the kPartInfo at `path`; a PartInfo with part 0 when there is none
// or it cannot be read.
PartInfo read_part_info(const char* path);

}  // namespace disc_host

#endif
