// Window indexes kept in a directory between runs, one file per data file,
// named from the data file's identity (never from its path's text).
// Writers never show a reader a partial index: each writes a name of its
// own and renames it into place, the last writer winning.  No fsync: an
// index is a cache whose every byte is checked before use, so one that a
// crash left damaged or empty is only no index.
#ifndef DISC_INDEX_INDEX_STORE_H
#define DISC_INDEX_INDEX_STORE_H

#include <cstdint>
#include <optional>
#include <string>

#include "base/tuning.h"
#include "index/index_error.h"
#include "index/window_index.h"

namespace disc {

// The identity of the open file `fd`, read as `path` (the hash is of the
// text given: callers give the same form of it each time, the absolute
// path).  False when fstat fails.
bool identity_of(int fd, const std::string& path, FileIdentity* identity);

// The name of the index of the file `identity` names within the
// directory: hex digits and a fixed suffix, so that no path text reaches it.
std::string index_file_name(const FileIdentity& identity);

// Whether `name` is one the store writes (an index, or a writer's
// temporary file): the only names trimming may remove.
bool is_index_file_name(const std::string& name);

// Writes `index` into the directory `dir` under its name, replacing any
// index there, then trims the directory to `dir_limit` bytes.  False, with
// `error` saying why, when the directory cannot be used or the index not
// written (nothing of it is left then).
bool save_index(const std::string& dir, const WindowIndex& index, IndexError* error,
                uint64_t dir_limit = kIndexDirLimit);

// The index in `dir` of the file `identity` names, when one is there,
// whole and valid for that identity (index_file.h); else none, and `error`
// says why.  Reads no index larger than the file plus kIndexFixedSlack.
std::optional<WindowIndex> load_index(const std::string& dir, const FileIdentity& identity, IndexError* error);

// Removes the oldest (by mtime) of the store's files in `dir` until those
// left hold at most `limit` bytes.  Other files are never touched.  False
// when the directory cannot be read.
bool trim_index_dir(const std::string& dir, uint64_t limit, IndexError* error);

// Whether the bytes of checkpoint `k`'s span in the open file `fd` have the
// CRC-32 the index keeps: to be asked before a decoder begins there, since
// the index is never trusted over the data.  False for a k out of range
// or a file too short.
bool span_matches(int fd, const WindowIndex& index, size_t k);

}  // namespace disc

#endif
