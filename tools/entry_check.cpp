/*
 * Compares what an entry's name promises with what its file holds, from the list, the file's
 * attributes and up to kMagicBytes of data. check_entry first judges the listing, then the name,
 * then the file, and returns at the first test that settles the outcome. The bytes it reads go to
 * magic_format, whose answer is a name string; format_named turns that back into a disc::Format so
 * that delivered_compressed can test it against the format sets. No state is kept between calls,
 * but asked_formats reads the environment.
 */
#include "entry_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/reader.h"
#include "module/block_source.h"

namespace disc_host {
namespace {

// kNone is left out, so format_named falls back to it for "gzip" or an unknown name.
constexpr disc::Format kFormats[] = {disc::Format::kZstd, disc::Format::kXz, disc::Format::kBzip2,
                                     disc::Format::kLz4};

// The extension that marks `format` (see disc::format_marked).
const char* extension(disc::Format format) {
  switch (format) {
    case disc::Format::kZstd: return ".zst";
    case disc::Format::kXz: return ".xz";
    case disc::Format::kBzip2: return ".bz2";
    case disc::Format::kLz4: return ".lz4";
    case disc::Format::kNone: break;
  }
  return "";
}

disc::Format format_named(const std::string& name) {
  for (const disc::Format format : kFormats)
    if (name == disc::format_name(format)) return format;
  return disc::Format::kNone;
}

bool begins(const std::string& head, const char* magic, size_t size) {
  // The size test comes first so that memcmp stays inside a short head. The size is passed in
  // because xz's magic holds a zero byte, where strlen would stop.
  return head.size() >= size && std::memcmp(head.data(), magic, size) == 0;
}

// A skippable frame, which both the zstd and the lz4 readers pass over.
bool skippable_frame(const std::string& head) {
  // The low four bits of the first byte are free: 0x5E & 0xF0 gives 0x50 and passes, 0x60 does
  // not.
  return head.size() >= 4 && (head[0] & 0xF0) == 0x50 && begins(head.substr(1), "\x2A\x4D\x18", 3);
}

// Whether `head` may begin a file of `format`, as its reader takes it.
bool begins_format(const std::string& head, disc::Format format) {
  if (magic_format(head) == disc::format_name(format)) return true;
  // Such a frame does not tell zstd from lz4, so magic_format gives "" for it and it is accepted
  // here for either.
  return (format == disc::Format::kZstd || format == disc::Format::kLz4) && skippable_frame(head);
}

// Copied into a string because a later strerror call may overwrite its buffer.
std::string system_reason(int error) { return std::strerror(error); }

// What a file that is not a regular one is, for a note.
const char* file_type(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

std::string magic_format(const std::string& head) {
  if (begins(head, "\x1F\x8B", 2)) return "gzip";
  if (begins(head, "\x28\xB5\x2F\xFD", 4)) return "zstd";
  // The literal is split because \xFD7 would be read as one longer hex escape.
  if (begins(head, "\xFD" "7zXZ\0", 6)) return "xz";
  // The fourth byte must be a digit from 1 to 9, so "BZh9" matches and text such as "BZhe" does
  // not.
  if (begins(head, "BZh", 3) && head.size() >= 4 && head[3] >= '1' && head[3] <= '9') return "bzip2";
  if (begins(head, "\x04\x22\x4D\x18", 4) || begins(head, "\x02\x21\x4C\x18", 4)) return "lz4";  // a frame, or legacy
  return "";
}

std::string delivered_compressed(const std::string& name, const std::string& head, disc::FormatSet asked,
                                 std::string* not_asked) {
  const std::string found = magic_format(head);
  if (found.empty()) return "";
  // This wording relies on check_entry returning before the call when the name marks gzip and the
  // data is gzip.
  if (found == "gzip") return "gzip data, but its name does not end in .gz";
  const disc::Format format = format_named(found);
  // Tested before the name, since neither renaming the file nor asking for the format would help
  // here.
  if (!(disc::formats_built() & disc::format_bit(format))) return found + " data, which this build does not decode";
  if (disc::format_marked(name.c_str()) == format) {  // decoded, were it asked for
    *not_asked = found;
    return found + " not asked for (-F " + found + ")";
  }
  // For xz data named "a.bin" with xz not asked for, both parts appear; *not_asked stays
  // untouched, as the name is at fault too.
  std::string why = found + " data, but its name does not end in " + extension(format);
  if (!(asked & disc::format_bit(format))) why += ", and " + found + " is not asked for";
  return why;
}

disc::FormatSet asked_formats() {
  disc::FormatSet asked = 0;
  const char* setting = std::getenv("DISC_FORMATS");
  if (setting && *setting) disc::parse_formats(setting, &asked);
  return asked;
}

FinishedEntry check_entry(const Listing& listing, size_t index, disc::FormatSet asked) {
  using R = disc::EntryReport;
  FinishedEntry entry;
  entry.number = static_cast<int>(index + 1);
  // Stays "-" for the skipped entries, which return before the name's format is worked out.
  entry.kind = "-";
  if (index >= listing.entries.size()) {
    entry.outcome = R::kSkipped;
    entry.reason = "cannot read it from the list; no more entries are read";
    return entry;
  }
  const ListedEntry& listed = listing.entries[index];
  entry.name = listed.name.substr(0, disc::kMaxNameLength);  // as the module keeps it
  if (listed.name_too_long) {
    entry.outcome = R::kSkipped;
    entry.reason = "name over " + std::to_string(disc::kMaxNameLength) + " characters";
    return entry;
  }
  if (listed.skipped()) {
    entry.outcome = R::kSkipped;
    entry.reason = "block size " + std::to_string(listed.blocksize) + ", not 1 to " +
                   std::to_string(disc::kBlockBufferSize);
    return entry;
  }
  const char* name = listed.name.c_str();
  disc::Format not_asked = disc::Format::kNone;
  const disc::Format format = disc::format_decoded(name, asked, &not_asked);
  const bool gzip = disc::marks_gzip(name);
  entry.is_compressed = gzip || format != disc::Format::kNone;
  entry.kind = kind_text(entry.is_compressed, disc::format_name(format), disc::format_name(not_asked));

  struct stat st;
  // The C string ends at the first NUL, so without the find a name "a\0b" would be looked up as
  // "a".
  if (listed.name.find('\0') != std::string::npos || stat(name, &st) != 0) {
    entry.outcome = R::kNotPresent;
    return entry;
  }
  // Must precede the S_ISREG test, which a directory fails as well and which would report it as
  // empty.
  if (S_ISDIR(st.st_mode)) {  // opened, and then no read succeeds
    entry.outcome = R::kReadError;
    entry.reason = system_reason(EISDIR);
    return entry;
  }
  if (!S_ISREG(st.st_mode)) {  // its size is 0, and opening a FIFO waits for a writer
    entry.outcome = R::kEmpty;
    entry.note = std::string(file_type(st.st_mode)) + ", not a regular file: not opened; a run reads it as empty";
    return entry;
  }
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    entry.outcome = R::kNotPresent;
    return entry;
  }
  char bytes[kMagicBytes];
  const ssize_t got = st.st_size > 0 ? pread(fd, bytes, sizeof bytes, 0) : 0;
  // Saved at once because close may change errno; it has meaning only when pread failed.
  const int read_errno = errno;
  close(fd);
  // Tested after the open, so an empty file that cannot be opened counts as not present.
  if (st.st_size <= 0) {
    entry.outcome = R::kEmpty;
    return entry;
  }
  if (got < 0) {
    entry.outcome = R::kReadError;
    entry.reason = system_reason(read_errno);
    return entry;
  }
  // May be shorter than kMagicBytes: a 3-byte file gives a 3-byte head, which the length tests in
  // begins allow for.
  const std::string head(bytes, static_cast<size_t>(got));
  if (format != disc::Format::kNone) {
    if (!begins_format(head, format)) {
      entry.outcome = R::kReadError;
      entry.reason = std::string("not ") + disc::format_name(format) + " data: its first bytes are not " +
                     disc::format_name(format) + "'s";
    }
    return entry;
  }
  if (gzip && magic_format(head) == "gzip") return entry;
  entry.compressed = delivered_compressed(listed.name, head, asked, &entry.not_asked);
  // A name marking gzip over zstd data already has its reason in entry.compressed; the note is for
  // data with no known magic, such as plain text.
  if (gzip && entry.compressed.empty())
    entry.note = kNotGzip;
  return entry;
}

std::string file_head(const std::string& name) {
  struct stat st;
  // The type is checked before the open, which could otherwise block on a FIFO.
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char bytes[kMagicBytes];
  const ssize_t got = pread(fd, bytes, sizeof bytes, 0);
  close(fd);
  return got > 0 ? std::string(bytes, static_cast<size_t>(got)) : "";
}

}  // namespace disc_host
