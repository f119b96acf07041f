// A window index as the bytes of its file (the layout: docs/index-format.md).
#ifndef DISC_INDEX_INDEX_FILE_H
#define DISC_INDEX_INDEX_FILE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "index/index_error.h"
#include "index/window_index.h"

namespace disc {

constexpr uint32_t kIndexLayoutVersion = 1;

// Takes the bytes of an index's file, in order, a piece at a time: false
// stops the writing.
using IndexSink = std::function<bool(const char* data, size_t size)>;

// Gives the bytes of `index`'s file to `sink` in pieces of at most a few
// hundred KiB: true when the sink took them all.
bool write_index(const WindowIndex& index, const IndexSink& sink);

// The bytes of `index`'s file, whole.
std::string encode_index(const WindowIndex& index);

// The index that `bytes` hold, when they are one whole index of the layout
// version read here, for the file `identity` says, and every field keeps to
// the layout's rules (every checkpoint lies in its member, the members
// follow each other from offset 0), but for its windows' bytes: those are
// unpacked, and checked to give exactly their size, where they are used
// (unpack_window).  Any other bytes give none, and `error` says why.  Reads only within
// `bytes`; holds at most about their size.
std::optional<WindowIndex> decode_index(std::string bytes, const FileIdentity& identity, IndexError* error);

}  // namespace disc

#endif
