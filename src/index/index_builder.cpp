/*
 * Builds a window index in one forward pass over a gzip file. Input extends a running CRC-32 and
 * leaves marks where its pieces began; a checkpoint or a member's end asks for the running CRC-32
 * at a place, and two such values give that of the span between them. Places must be asked for in
 * rising order, as marks left behind are dropped. The first failure sticks, so finish() does not
 * hand out a half-changed index.
 */
#include "index/index_builder.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <utility>

#include "index/window_pack.h"
#include "base/crc32.h"

namespace disc {

namespace {

// The CRC-32 of the bytes between two offsets, from the CRC-32s of the
// bytes before each: zlib's combination is linear in its second value.
uint32_t crc_between(uint32_t before_begin, uint32_t before_end, uint64_t length) {
  // Combining with 0 carries the first CRC-32 over `length` more bytes; XOR then takes that part
  // out of the CRC-32 of the whole and leaves that of the last `length` bytes alone.
  return before_end ^ static_cast<uint32_t>(crc32_combine64(before_begin, 0, static_cast<z_off64_t>(length)));
}

}  // namespace

// The bytes read back at a time.
constexpr size_t kReread = 64 << 10;

IndexBuilder::IndexBuilder(const FileIdentity& identity, uint64_t step, ReadBack read_back, uint64_t output_step)
    : step_(std::max<uint64_t>(step, 1)), output_step_(std::max<uint64_t>(output_step, 1)),
      read_back_(std::move(read_back)) {
  index_.identity = identity;
  // With a mark at offset 0 from the start, input() can look at marks_.back() until fail() empties
  // the queue.
  marks_.push_back(given_);
}

void IndexBuilder::fail(std::string why) {
  if (failed()) return;
  error_ = IndexError::of(IndexError::Code::kNotBuilt, std::move(why));
  marks_.clear();
  reread_.reset();
}

bool IndexBuilder::due(uint64_t bit, uint64_t member_out) const {
  if (failed()) return false;
  if (!member_open_) return true;
  const Checkpoint& last = index_.checkpoints.back();
  // Compressed distance counts in whole bytes: with a step of 1000 and the last checkpoint at bit
  // 8007 (byte 1000), the next is due from bit 16000 (byte 2000), or earlier once enough output
  // has come.
  return bit / 8 >= last.bit / 8 + step_ || member_out >= last.member_out + output_step_;
}

void IndexBuilder::input(const unsigned char* data, size_t size) {
  if (failed() || size == 0) return;
  // The last mark may already stand at the end of the bytes given, at the start or after
  // crc_before() moved it there.
  if (marks_.back().offset != given_.offset) marks_.push_back(given_);
  given_.crc = crc32_of(given_.crc, data, size);  // while the bytes are in the cache
  given_.offset += size;
}

void IndexBuilder::input_crc(size_t size, uint32_t crc) {
  if (failed() || size == 0) return;
  if (marks_.back().offset != given_.offset) marks_.push_back(given_);
  given_.crc = crc32_joined(given_.crc, crc, size);
  given_.offset += size;
}

bool IndexBuilder::crc_before(uint64_t offset, uint32_t* crc) {
  if (marks_.empty() || offset < marks_.front().offset || offset > given_.offset) return false;
  while (marks_.size() > 1 && marks_[1].offset <= offset) marks_.pop_front();
  Mark at = offset == given_.offset ? given_ : marks_.front();
  if (at.offset < offset && !reread_) reread_.reset(new (std::nothrow) unsigned char[kReread]);
  // With two calls of 100000 bytes given, a place at 150000 starts from the mark at 100000 and
  // reads 50000 bytes back.
  while (at.offset < offset) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kReread, offset - at.offset));
    if (!reread_ || !read_back_ || !read_back_(at.offset, reread_.get(), size)) return false;
    at.crc = crc32_of(at.crc, reread_.get(), size);
    at.offset += size;
  }
  marks_.front() = at;
  *crc = at.crc;
  return true;
}

bool IndexBuilder::close_span(uint64_t end) {
  Checkpoint& open = index_.checkpoints.back();
  uint32_t before_end = 0;
  if (end < open.span_begin || !crc_before(end, &before_end)) return false;
  open.span_end = end;
  open.span_crc = crc_between(span_begin_crc_, before_end, end - open.span_begin);
  return true;
}

void IndexBuilder::checkpoint(uint64_t bit, uint64_t member_out, const unsigned char* window, size_t window_size) {
  if (failed()) return;
  if (window_size != std::min<uint64_t>(kWindowSize, member_out))
    return fail("a window of other than 32 KiB, or the whole output before it");
  uint64_t begin = bit / 8;
  if (member_open_) {
    const Checkpoint& last = index_.checkpoints.back();
    if (bit <= last.bit || member_out < last.member_out) return fail("a checkpoint out of order");
    uint32_t before_begin = 0;
    // Neighbouring spans share the byte a block begins inside: at bit 8005 the new span begins at
    // 1000 and the old one ends at 1001. The lower place is asked for first, since crc_before()
    // cannot go back, and span_begin_crc_ is replaced only after close_span() has used the old
    // value.
    if (!crc_before(begin, &before_begin) || !close_span((bit + 7) / 8))
      return fail("a checkpoint whose bytes were not given, or are no longer held");
    span_begin_crc_ = before_begin;
  } else {
    if (member_out != 0) return fail("a member whose first checkpoint is not at its start");
    if (begin < member_start_) return fail("a checkpoint before its member");
    // The first span takes in the member's header too, so the spans leave no byte of the member
    // out.
    begin = member_start_;
    if (!crc_before(begin, &span_begin_crc_)) return fail("a member's bytes were not given");
    IndexMember member;
    member.start = member_start_;
    member.first = index_.checkpoints.size();
    index_.members.push_back(member);
    member_open_ = true;
  }
  Checkpoint point;
  point.bit = bit;
  point.member_out = member_out;
  point.file_out = file_out_ + member_out;
  point.span_begin = begin;
  point.window_size = static_cast<uint32_t>(window_size);
  if (!pack_window(window, window_size, &packing_)) return fail("the window could not be deflated");
  point.packed_at = index_.packed.size();
  point.packed_size = static_cast<uint32_t>(packing_.size());
  index_.packed += packing_;
  index_.checkpoints.push_back(std::move(point));
  ++index_.members.back().count;
}

void IndexBuilder::member_end(const MemberEnd& end) {
  if (failed()) return;
  if (!member_open_) return fail("a member ended that no checkpoint began");
  // The trailer holds the size modulo 2^32: an output of 4294967301 bytes must show 5.
  if (end.trailer_crc != end.output_crc || end.trailer_isize != static_cast<uint32_t>(end.output_size))
    return fail("a member whose trailer does not match its output");
  const Checkpoint& last = index_.checkpoints.back();
  if (end.output_size < last.member_out || end.end * 8 <= last.bit) return fail("a member's end before its last checkpoint");
  if (!close_span(end.end)) return fail("a member's end whose bytes were not given");
  IndexMember& member = index_.members.back();
  member.end = end.end;
  member.out_size = end.output_size;
  member.crc = end.trailer_crc;
  member.isize = end.trailer_isize;
  file_out_ += end.output_size;
  member_start_ = end.end;
  member_open_ = false;
}

std::optional<WindowIndex> IndexBuilder::finish(IndexError* error) {
  if (!failed() && member_open_) fail("a member not read to its end");
  if (!failed() && index_.members.empty()) fail("no member");
  if (failed()) {
    if (error) *error = error_;
    return std::nullopt;
  }
  marks_.clear();
  reread_.reset();
  packing_ = std::string();
  if (error) *error = IndexError{};
  return std::move(index_);
}

}  // namespace disc
