/*
 * Builds a window index of a gzip file while the file is decoded, or serves one loaded from the
 * index directory to give the places where a member can be cut. While building, next_input_ marks
 * how far the builder has been given the compressed bytes, which must reach it in file order and
 * once. Calls may overlap or leave gaps: overlaps are trimmed and gaps are read again from the
 * descriptor by catch_up(). A failure drops the builder, after which the building calls do
 * nothing. The index is saved only once the file has been read whole and its identity still
 * matches.
 */
#include "gzip/index_keeper.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "gzip/gz_input.h"
#include "index/index_store.h"
#include "index/window_pack.h"

namespace disc {

// Null when memory runs out or the file's identity cannot be had. An index that fails to load is
// not an error for the caller: a builder is set up instead, so a keeper starts with either index_
// or builder_.
std::unique_ptr<IndexKeeper> IndexKeeper::open(const std::string& dir, const std::string& path, int fd,
                                               uint64_t step) {
  std::unique_ptr<IndexKeeper> keeper(new (std::nothrow) IndexKeeper);
  if (!keeper || !identity_of(fd, path, &keeper->identity_)) return nullptr;
  keeper->dir_ = dir;
  keeper->fd_ = fd;
  IndexError error;
  std::optional<WindowIndex> index = load_index(dir, keeper->identity_, &error);
  if (index) keeper->index_ = std::make_shared<const WindowIndex>(std::move(*index));
  if (!keeper->index_)
    keeper->builder_.emplace(keeper->identity_, step, [fd](uint64_t offset, unsigned char* to, size_t size) {
      return pread_fully(fd, to, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    });
  return keeper;
}

// Passes on only what lies past next_input_: with that at 1000, 300 bytes from offset 900 lose
// their first 100, and next_input_ becomes 1200.
void IndexKeeper::input(off_t offset, const unsigned char* data, size_t size) {
  if (!building() || !catch_up(offset)) return;
  const off_t end = offset + static_cast<off_t>(size);
  if (end <= next_input_) return;
  const size_t given = static_cast<size_t>(next_input_ - offset);
  builder_->input(data + given, size - given);
  next_input_ = end;
}

// Reads the gap up to `offset` in pieces of at most kGzInputSize. A failed allocation or a short
// read ends the building, since the builder cannot go on with bytes left out.
bool IndexKeeper::catch_up(off_t offset) {
  if (building() && next_input_ < offset && !reread_) reread_.reset(new (std::nothrow) unsigned char[kGzInputSize]);
  while (building() && next_input_ < offset) {
    const size_t want = static_cast<size_t>(std::min<off_t>(offset - next_input_, static_cast<off_t>(kGzInputSize)));
    if (!reread_ || pread_fully(fd_, reread_.get(), want, next_input_) != static_cast<ssize_t>(want)) {
      give_up();
      return false;
    }
    builder_->input(reread_.get(), want);
    next_input_ += static_cast<off_t>(want);
  }
  return building();
}

// The checkpoint at the first deflate bit needs no window, as no output precedes it; member_at()
// later finds the member by this bit.
void IndexKeeper::member_begins(off_t deflate_start) {
  if (!building()) return;
  window_.clear();
  builder_->checkpoint(static_cast<uint64_t>(deflate_start) * 8, 0, nullptr, 0);
}

bool IndexKeeper::wants_boundary(off_t next_byte, uint64_t member_out) const {
  return building() && builder_->due(static_cast<uint64_t>(next_byte) * 8, member_out);
}

// The window joins the tail of window_ to the newest output in `fresh`: 10 bytes into a member,
// with 4 of them fresh, it takes 6 from window_ and then the 4.
void IndexKeeper::boundary(uint64_t bit, uint64_t member_out, const unsigned char* fresh, size_t fresh_size) {
  if (!building() || !builder_->due(bit, member_out)) return;
  unsigned char window[kWindowSize];
  const size_t size = static_cast<size_t>(std::min<uint64_t>(kWindowSize, member_out));
  const size_t from_fresh = std::min(size, fresh_size);
  const size_t from_before = size - from_fresh;
  // Too little earlier output is held to fill the window, and a checkpoint with a wrong one would
  // spoil the index.
  if (from_before > window_.size()) return give_up();
  std::memcpy(window, window_.data() + window_.size() - from_before, from_before);
  std::memcpy(window + from_before, fresh + fresh_size - from_fresh, from_fresh);
  builder_->checkpoint(bit, member_out, window, size);
}

void IndexKeeper::chunk_begins(uint64_t bit, uint64_t member_out, const unsigned char* window, size_t window_size) {
  // Rounded up so that the byte holding the bits before the boundary is given first: bit 81 needs
  // the 11 bytes before offset 11.
  if (!wants(bit, member_out) || !catch_up(static_cast<off_t>((bit + 7) / 8))) return;
  builder_->checkpoint(bit, member_out, window, window_size);
}

void IndexKeeper::chunk_bytes(off_t begin, off_t end, uint32_t crc) {
  // Bytes given already (the reading loop's, read ahead of the handover)
  // are left out: those after them are read again where needed.
  if (!catch_up(begin) || begin != next_input_ || end <= begin) return;
  // A CRC stands for the whole range, so it can be used only when none of the range has been given
  // yet.
  builder_->input_crc(static_cast<size_t>(end - begin), crc);
  next_input_ = end;
}

void IndexKeeper::member_end(off_t end, uint64_t output_size, uint32_t crc) {
  if (!building() || !catch_up(end)) return;
  MemberEnd member;
  member.trailer_crc = member.output_crc = crc;
  // ISIZE is the length modulo 2^32: an output of 4294967301 bytes gives 5.
  member.trailer_isize = static_cast<uint32_t>(output_size);
  member.output_size = output_size;
  member.end = static_cast<uint64_t>(end);
  builder_->member_end(member);
}

void IndexKeeper::give_up() { builder_.reset(); }

void IndexKeeper::file_read_whole(int fd) {
  if (!building()) return;
  FileIdentity now;
  IndexError error;
  std::optional<WindowIndex> index = builder_->finish(&error);
  builder_.reset();
  // The file changed while it was read: its index would be of neither.
  if (!index || !identity_of(fd, "", &now)) return;
  // The path hash is carried over, so the comparison turns on the other fields.
  now.path_hash = identity_.path_hash;
  if (now == identity_ && save_index(dir_, *index, &error)) saved_.store(true, std::memory_order_relaxed);
}

const IndexMember* IndexKeeper::member_at(off_t deflate_start) const {
  if (!index_) return nullptr;
  const uint64_t first_bit = static_cast<uint64_t>(deflate_start) * 8;
  for (const IndexMember& member : index_->members)
    if (member.count != 0 && index_->checkpoints[member.first].bit == first_bit) return &member;
  return nullptr;
}

bool IndexKeeper::splits(off_t deflate_start) const {
  const IndexMember* member = member_at(deflate_start);
  // The first checkpoint is the member's own start, so a cut needs a second.
  return member && member->count > 1;
}

std::vector<ChunkStart> IndexKeeper::starts_after(off_t deflate_start, off_t next_byte) {
  std::vector<ChunkStart> starts;
  const IndexMember* member = member_at(deflate_start);
  if (!member) return starts;
  const uint64_t after = static_cast<uint64_t>(next_byte) * 8;
  for (size_t k = member->first; k < member->first + member->count; ++k) {
    const Checkpoint& point = index_->checkpoints[k];
    // Only places beyond the input already used will do: with next_byte 100, bit 800 is passed
    // over and bit 805 is kept.
    if (point.bit <= after) continue;
    ChunkStart start;
    start.bit = point.bit;
    start.span_begin = point.span_begin;
    start.span_end = point.span_end;
    start.span_crc = point.span_crc;
    start.window_size = point.window_size;
    // Points into the index while sharing ownership of all of it, so the window stays valid even
    // if the keeper goes first.
    start.packed_window = std::shared_ptr<const char>(index_, index_->packed_window(point));
    start.packed_size = point.packed_size;
    starts.push_back(std::move(start));
  }
  if (!starts.empty()) used_.store(true, std::memory_order_relaxed);
  return starts;
}

}  // namespace disc
