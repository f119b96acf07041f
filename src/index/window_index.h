// A gzip file's window index: where decoding may begin in the middle of
// each member, with the output a decoder needs there.  Kept from a first
// read (index_builder.h), stored between runs (index_store.h), so that a
// later read of the same file can start decoders at any checkpoint.
#ifndef DISC_INDEX_WINDOW_INDEX_H
#define DISC_INDEX_WINDOW_INDEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace disc {

// What tells one file from another, and from itself before it changed.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;  // changes on every write, whatever mtime is set to
  uint64_t path_hash = 0;
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns &&
           ctime_ns == o.ctime_ns && path_hash == o.path_hash;
  }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

// A place where a deflate block begins.
struct Checkpoint {
  uint64_t bit = 0;         // from the file's first bit
  uint64_t member_out = 0;  // output before it, within its member
  uint64_t file_out = 0;    // output before it, in the whole file
  // The compressed bytes a decoder begun here reads up to the next
  // checkpoint (the last of a member: to the member's end, trailer
  // included; the first: from the member's first byte), and their CRC-32,
  // checked against the file before use.
  uint64_t span_begin = 0;
  uint64_t span_end = 0;
  uint32_t span_crc = 0;
  uint32_t window_size = 0;  // output bytes before it that a decoder needs: min(32 KiB, member_out)
  // Those bytes, deflated (window_pack.h): the index's packed bytes
  // [packed_at, packed_at + packed_size).
  uint64_t packed_at = 0;
  uint32_t packed_size = 0;
};

// One gzip member, as its trailer ended it.
struct IndexMember {
  uint64_t start = 0;     // its header's first byte
  uint64_t end = 0;       // one past its trailer
  uint64_t out_size = 0;  // its whole output
  uint32_t crc = 0;       // the trailer's CRC-32
  uint32_t isize = 0;     // the trailer's ISIZE: out_size modulo 2^32
  size_t first = 0;       // its checkpoints: checkpoints[first .. first + count)
  size_t count = 0;
};

struct WindowIndex {
  FileIdentity identity;
  std::vector<IndexMember> members;
  std::vector<Checkpoint> checkpoints;  // every member's, in file order; a member's first at its deflate data
  // Where the checkpoints' packed windows lie: built, one after another;
  // loaded, the index file's own bytes, so that loading copies none.
  std::string packed;
  const char* packed_window(const Checkpoint& point) const { return packed.data() + point.packed_at; }
};

}  // namespace disc

#endif
