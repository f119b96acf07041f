/*
 * Turns a window index into the bytes of its file and back. The layout is a fixed header, then
 * each member's record followed by its checkpoints, each with its packed window right behind its
 * fields, and last a CRC-32 of all before it. Encoder streams this to a sink; decode_index() walks
 * the same order through Fields and stops at the first rule broken. Places that follow from other
 * fields, such as span bounds and output offsets in the file, are not stored but worked out again
 * while decoding.
 */
#include "index/index_file.h"

#include <algorithm>
#include <cstring>

#include "base/crc32.h"
#include "base/tuning.h"
#include "index/window_pack.h"

namespace disc {

namespace {

constexpr char kMagic[8] = {'D', 'I', 'S', 'C', 'W', 'I', 'X', '\n'};
// 72 bytes: magic, version, flags, six identity fields and two counts. It must agree with what
// write_index() puts before the first member, since decoding starts the records at this offset.
constexpr size_t kHeaderSize = 8 + 4 + 4 + 6 * 8 + 4 + 4;
constexpr size_t kMemberSize = 3 * 8 + 3 * 4;
// 28 bytes without the packed window that follows, so this is the least a checkpoint can take.
constexpr size_t kCheckpointSize = 2 * 8 + 3 * 4;
constexpr size_t kTrailerSize = 4;

// The file's bytes, gathered a piece at a time and given to the sink
// with their CRC-32 taken as they go, so that writing an index holds no
// copy of it (a copy in fresh memory cost about as much as the write).
class Encoder {
 public:
  // The sink is held by reference and must outlive the encoder.
  explicit Encoder(const IndexSink& sink) : sink_(sink) { piece_.reserve(kPiece); }
  void put32(uint32_t value) {
    // Lowest byte first whatever the host's own order: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) piece_.push_back(static_cast<char>(value >> (8 * i)));
  }
  void put64(uint64_t value) {
    for (int i = 0; i < 8; ++i) piece_.push_back(static_cast<char>(value >> (8 * i)));
  }
  void put(const char* bytes, size_t size) {
    // Room is made here and not in put32() or put64(), so a piece can run past kPiece by the few
    // fields put since the last window; a window is never split between pieces.
    if (piece_.size() + size > kPiece) flush();
    piece_.append(bytes, size);
  }
  // The CRC-32 of every byte before it, and the last piece.
  bool finish() {
    // The bytes still held must pass through give() first, or crc_ would not cover them when it is
    // written.
    flush();
    put32(crc_);
    flush();
    return ok_;
  }

 private:
  static constexpr size_t kPiece = 256 << 10;
  void flush() {
    give(piece_.data(), piece_.size());
    piece_.clear();
  }
  void give(const char* data, size_t size) {
    // Once the sink has refused a piece, later ones are dropped and ok_ stays false, which
    // finish() reports.
    if (size == 0 || !ok_) return;
    crc_ = crc32_of(crc_, data, size);
    ok_ = sink_(data, size);
  }
  const IndexSink& sink_;
  std::string piece_;
  uint32_t crc_ = 0;
  bool ok_ = true;
};

// Little-endian fields read from untrusted bytes: every read checked
// against what is left.
class Fields {
 public:
  Fields(const unsigned char* data, size_t size) : data_(data), left_(size) {}
  bool get32(uint32_t* value) {
    uint64_t wide = 0;
    if (!get(4, &wide)) return false;
    *value = static_cast<uint32_t>(wide);
    return true;
  }
  bool get64(uint64_t* value) { return get(8, value); }
  // Passes over `n` bytes, which begin `*offset` bytes after `start`.
  bool skip(size_t n, const unsigned char* start, uint64_t* offset) {
    // The size is compared with what is left before the pointer moves, so a huge `n` cannot carry
    // it past the end.
    if (n > left_) return false;
    *offset = static_cast<uint64_t>(data_ - start);
    data_ += n;
    left_ -= n;
    return true;
  }
  size_t left() const { return left_; }

 private:
  bool get(size_t n, uint64_t* value) {
    // A failed read changes neither the value nor the position.
    if (n > left_) return false;
    *value = 0;
    for (size_t i = 0; i < n; ++i) *value |= static_cast<uint64_t>(data_[i]) << (8 * i);
    data_ += n;
    left_ -= n;
    return true;
  }
  const unsigned char* data_;
  size_t left_;
};

std::optional<WindowIndex> no_index(IndexError* error, IndexError::Code code, const char* why) {
  if (error) *error = IndexError::of(code, why);
  return std::nullopt;
}

}  // namespace

bool write_index(const WindowIndex& index, const IndexSink& sink) {
  Encoder out(sink);
  out.put(kMagic, sizeof kMagic);
  out.put32(kIndexLayoutVersion);
  out.put32(0);  // flags: none yet
  const FileIdentity& id = index.identity;
  out.put64(id.device);
  out.put64(id.inode);
  out.put64(id.size);
  out.put64(static_cast<uint64_t>(id.mtime_ns));
  out.put64(static_cast<uint64_t>(id.ctime_ns));
  out.put64(id.path_hash);
  out.put32(static_cast<uint32_t>(index.members.size()));
  out.put32(static_cast<uint32_t>(index.checkpoints.size()));
  for (const IndexMember& member : index.members) {
    out.put64(member.start);
    out.put64(member.end);
    out.put64(member.out_size);
    out.put32(member.crc);
    out.put32(member.isize);
    out.put32(static_cast<uint32_t>(member.count));
    // A member's checkpoints are one unbroken run in index.checkpoints, beginning at `first`.
    for (size_t k = member.first; k < member.first + member.count; ++k) {
      const Checkpoint& point = index.checkpoints[k];
      out.put64(point.bit);
      out.put64(point.member_out);
      out.put32(point.span_crc);
      out.put32(point.window_size);
      out.put32(point.packed_size);
      out.put(index.packed_window(point), point.packed_size);
    }
  }
  return out.finish();
}

std::string encode_index(const WindowIndex& index) {
  std::string bytes;
  // This sink takes every piece, so the result of write_index() says nothing new here.
  write_index(index, [&bytes](const char* data, size_t size) {
    bytes.append(data, size);
    return true;
  });
  return bytes;
}

std::optional<WindowIndex> decode_index(std::string bytes, const FileIdentity& identity, IndexError* error) {
  using Code = IndexError::Code;
  // Points into the buffer of `bytes`, so every read through it has to come before `bytes` is
  // moved from at the end.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0)
    return no_index(error, bytes.size() < sizeof kMagic ? Code::kCut : Code::kMagic, "not a window index");
  if (bytes.size() < kHeaderSize + kTrailerSize) return no_index(error, Code::kCut, "the index is cut short");
  // The length check above covers these 64 bytes, so the header's reads cannot fail and their
  // results are not looked at.
  Fields header(data + sizeof kMagic, kHeaderSize - sizeof kMagic);
  uint32_t version = 0, flags = 0;
  header.get32(&version);
  header.get32(&flags);
  // Checked ahead of the CRC-32, so that an index of another layout is reported as that and not as
  // damaged.
  if (version != kIndexLayoutVersion) return no_index(error, Code::kVersion, "an index of another layout version");
  const size_t body = bytes.size() - kTrailerSize;
  Fields trailer(data + body, kTrailerSize);
  uint32_t stored_crc = 0;
  trailer.get32(&stored_crc);
  if (stored_crc != crc32_of(0, data, body)) return no_index(error, Code::kChecksum, "the index's CRC-32 does not match");
  if (flags != 0) return no_index(error, Code::kMalformed, "the index has flags this reader does not know");

  WindowIndex index;
  FileIdentity& id = index.identity;
  uint64_t mtime = 0, ctime = 0;
  header.get64(&id.device);
  header.get64(&id.inode);
  header.get64(&id.size);
  header.get64(&mtime);
  header.get64(&ctime);
  header.get64(&id.path_hash);
  id.mtime_ns = static_cast<int64_t>(mtime);
  id.ctime_ns = static_cast<int64_t>(ctime);
  // From here id.size is also the size of the caller's file, and bounds the members below.
  if (id != identity) return no_index(error, Code::kIdentity, "the index of another file, or of this one before it changed");
  uint32_t member_count = 0, checkpoint_count = 0;
  header.get32(&member_count);
  header.get32(&checkpoint_count);

  Fields fields(data + kHeaderSize, body - kHeaderSize);
  // Counts are reserved only as far as the bytes could hold them.
  index.members.reserve(std::min<size_t>(member_count, fields.left() / kMemberSize));
  index.checkpoints.reserve(std::min<size_t>(checkpoint_count, fields.left() / kCheckpointSize));
  uint64_t next_start = 0, file_out = 0;
  const auto malformed = [error](const char* why) { return no_index(error, Code::kMalformed, why); };
  for (uint32_t m = 0; m < member_count; ++m) {
    IndexMember member;
    uint32_t count = 0;
    if (!fields.get64(&member.start) || !fields.get64(&member.end) || !fields.get64(&member.out_size) ||
        !fields.get32(&member.crc) || !fields.get32(&member.isize) || !fields.get32(&count))
      return malformed("a member's fields run past the index");
    // Members must follow each other without a gap: the first starts at 0, each later one where
    // the last ended, and none is empty.
    if (member.start != next_start || member.end <= member.start || member.end > id.size)
      return malformed("a member out of place");
    // The second test catches a sum that wraps past 64 bits, which would come out smaller than
    // file_out.
    if (member.isize != static_cast<uint32_t>(member.out_size) || file_out + member.out_size < file_out)
      return malformed("a member's sizes do not agree");
    if (count == 0) return malformed("a member without checkpoints");
    member.first = index.checkpoints.size();
    member.count = count;
    for (uint32_t k = 0; k < count; ++k) {
      Checkpoint point;
      if (!fields.get64(&point.bit) || !fields.get64(&point.member_out) || !fields.get32(&point.span_crc) ||
          !fields.get32(&point.window_size) || !fields.get32(&point.packed_size) ||
          !fields.skip(point.packed_size, data, &point.packed_at))
        return malformed("a checkpoint's fields run past the index");
      const bool first = k == 0;
      // The first checkpoint has none in its own member to compare with, so it is held to the
      // member's start. Later ones must move on in bits, but may repeat member_out, as a block can
      // give no output.
      if (first ? point.member_out != 0 || point.bit / 8 < member.start
                : point.bit <= index.checkpoints.back().bit || point.member_out < index.checkpoints.back().member_out)
        return malformed("a checkpoint out of order");
      if (point.bit / 8 >= member.end || point.member_out > member.out_size)
        return malformed("a checkpoint past its member's end");
      // The window itself is unpacked, and must give exactly its size,
      // only where a decoder is to begin with it: unpacked here, every
      // window would cost a replay's start tens of ms before any thread.
      if (point.window_size != std::min<uint64_t>(kWindowSize, point.member_out))
        return malformed("a window of other than its output's last 32 KiB");
      point.file_out = file_out + point.member_out;
      point.span_begin = first ? member.start : point.bit / 8;
      // Rounded up where the new span's begin is rounded down, as the builder does: a checkpoint
      // at bit 80003 begins its span at byte 10000 and ends the one before at 10001.
      if (!first) index.checkpoints.back().span_end = (point.bit + 7) / 8;
      index.checkpoints.push_back(std::move(point));
    }
    // The last span runs to the member's end, trailer included.
    index.checkpoints.back().span_end = member.end;
    file_out += member.out_size;
    next_start = member.end;
    index.members.push_back(member);
  }
  if (index.members.empty()) return malformed("an index without members");
  // Both must hold: as many checkpoints as the header says, and no byte left over between the last
  // record and the trailer.
  if (index.checkpoints.size() != checkpoint_count || fields.left() != 0)
    return malformed("the index's counts do not agree with its records");
  // The whole file is kept as the packed bytes, without copying windows out: each packed_at was
  // counted from the file's first byte, so it stays right after the move.
  index.packed = std::move(bytes);
  if (error) *error = IndexError{};
  return index;
}

}  // namespace disc
