// bzip2's units for the threads: each block, from its magic to the next
// mark found after it, and each stream's end mark.  A block whose range
// does not decode clean is tried up to each later mark within the most
// bits a block of its level can take (its magic's match inside the data
// shows false so); the stream's CRC is checked in order, from the blocks'.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "formats/bzip2_blocks.h"
#include "formats/unit_reader.h"
#include "io/read_at.h"

namespace disc {
namespace {

constexpr int kStreamEnd = 0;             // Unit::kind of an end mark; a block's is its level
constexpr size_t kScanChunk = 256 << 10;  // bytes searched for a mark at a time
constexpr size_t kMarkBytes = 16;         // read past a chunk: a mark's 48 bits and a CRC after
// Later marks a block not clean to its found end is tried up to: magics
// inside a block's data come only by design, and one decoder finds the
// same block however many there are.
constexpr int kMostTries = 64;

// The most bits a block of `level` can take: each of its at most
// level * 100000 symbols and the end of block coded in at most 20 bits,
// and its magic, CRC, map of bytes used, selectors and code tables in
// less than 32 KiB.
constexpr uint64_t block_bits_bound(int level) { return (uint64_t(level) * 100000 + 1) * 20 + (32 << 13); }

// The first mark of the file whose first bit is in [from, to); false when
// none is (or the file cannot be read).  `chunk` holds kScanChunk +
// kMarkBytes bytes; on true, it holds the bytes from `*chunk_at` on, the
// mark and the 32 bits after it among them.
bool first_mark(int fd, uint64_t from, uint64_t to, unsigned char* chunk, off_t* chunk_at, Bzip2Mark* mark) {
  for (uint64_t at = from; at < to;) {
    const off_t byte = static_cast<off_t>(at / 8);
    const uint64_t base = uint64_t(byte) * 8;
    const size_t got = read_at(fd, chunk, kScanChunk + kMarkBytes, byte);
    const bool whole = got == kScanChunk + kMarkBytes;
    std::memset(chunk + got, 0, kScanChunk + kMarkBytes - got);  // bits past the file read as zero
    const uint64_t end = std::min(to - base, uint64_t(whole ? kScanChunk : got) * 8);
    if (find_bzip2_marks(chunk, got, at - base, end, mark, 1) == 1) {
      mark->bit += base;
      *chunk_at = byte;
      return true;
    }
    if (!whole) return false;
    at = base + uint64_t(kScanChunk) * 8;
  }
  return false;
}

class Bzip2Units final : public UnitFormat {
 public:
  bool find(int fd, off_t at, off_t file_size, Unit* unit) const override;
  bool find_next(int fd, const Unit& unit, off_t file_size, Unit* next) const override;
  std::unique_ptr<UnitDecoder> make_decoder(int fd, off_t file_size) const override;
  bool follows(const Unit& unit, uint64_t* state) const override;
  bool resumes_at_holder() const override { return true; }

 private:
  // The unit whose mark is at bit `bit`, in the stream of `level` that
  // begins at byte `stream`.
  static bool unit_at(int fd, uint64_t bit, off_t stream, int level, off_t file_size, Unit* unit);
};

bool Bzip2Units::find(int fd, off_t at, off_t file_size, Unit* unit) const {
  unsigned char head[4];
  if (read_at(fd, head, sizeof head, at) != sizeof head) return false;
  const int level = bzip2_stream_level(head, sizeof head, 0);
  return level && unit_at(fd, uint64_t(at) * 8 + kBzip2HeaderBits, at, level, file_size, unit);
}

bool Bzip2Units::find_next(int fd, const Unit& unit, off_t file_size, Unit* next) const {
  if (unit.kind == kStreamEnd) return find(fd, unit.end, file_size, next);
  return unit_at(fd, unit.end_bit, unit.resume, unit.kind, file_size, next);
}

bool Bzip2Units::unit_at(int fd, uint64_t bit, off_t stream, int level, off_t file_size, Unit* unit) {
  std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kScanChunk + kMarkBytes]);
  off_t chunk_at = 0;
  Bzip2Mark mark;
  if (!chunk || !first_mark(fd, bit, bit + 1, chunk.get(), &chunk_at, &mark)) return false;
  *unit = Unit();
  unit->begin = static_cast<off_t>(bit / 8);
  unit->begin_bit = bit;
  unit->resume = stream;
  unit->check = bzip2_crc_after(chunk.get(), kScanChunk + kMarkBytes, bit - uint64_t(chunk_at) * 8);
  if (mark.end) {
    unit->kind = kStreamEnd;
    unit->end = static_cast<off_t>(bzip2_stream_end(bit));
    unit->end_bit = uint64_t(unit->end) * 8;
    unit->output_known = true;
    return unit->end <= file_size;
  }
  unit->kind = level;
  Bzip2Mark next;
  if (!first_mark(fd, bit + 1, bit + block_bits_bound(level), chunk.get(), &chunk_at, &next)) return false;
  unit->end_bit = next.bit;
  unit->end = static_cast<off_t>((next.bit + 7) / 8);
  return true;
}

bool Bzip2Units::follows(const Unit& unit, uint64_t* state) const {
  const uint32_t combined = static_cast<uint32_t>(*state);
  if (unit.kind != kStreamEnd) {
    *state = combine_bzip2_crc(combined, unit.check);
    return true;
  }
  *state = 0;
  return combined == unit.check;
}

class Bzip2UnitDecoder final : public UnitDecoder {
 public:
  Bzip2UnitDecoder(int fd, off_t file_size) : fd_(fd), file_size_(file_size) {}

  bool decode(const Unit& unit, const unsigned char* in, UnitBuffer& out, size_t largest, Unit* decoded) override {
    out.resize(0);
    if (unit.kind == kStreamEnd) return true;
    const uint64_t base = uint64_t(unit.begin) * 8, start = unit.begin_bit - base;
    Bzip2BlockResult::Status status =
        decode_bzip2_block(in, static_cast<size_t>(unit.end - unit.begin), start, unit.end_bit - base, unit.kind,
                           buffers_).status;
    if (status == Bzip2BlockResult::kNotBlock) status = extend(unit, decoded);
    return status == Bzip2BlockResult::kClean && give(out, largest);
  }

 private:
  // The block not clean to its found end, tried to each later mark in
  // reach: kClean with `decoded` ending at the first it is clean to.
  Bzip2BlockResult::Status extend(const Unit& unit, Unit* decoded) {
    const uint64_t base = uint64_t(unit.begin) * 8, start = unit.begin_bit - base;
    const uint64_t reach = start + block_bits_bound(unit.kind);
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>((reach + 7) / 8 + kMarkBytes, static_cast<uint64_t>(file_size_ - unit.begin)));
    if (!window_.reserve(want)) return Bzip2BlockResult::kNoMemory;
    const size_t size = read_at(fd_, window_.data(), want, unit.begin);
    uint64_t end = unit.end_bit - base;
    for (int tries = 0; tries < kMostTries; ++tries) {
      Bzip2Mark mark;
      if (find_bzip2_marks(window_.data(), size, end + 1, reach, &mark, 1) != 1) break;
      end = mark.bit;
      const Bzip2BlockResult::Status status =
          decode_bzip2_block(window_.data(), size, start, end, unit.kind, buffers_).status;
      if (status == Bzip2BlockResult::kNotBlock) continue;
      decoded->end_bit = base + end;
      decoded->end = static_cast<off_t>((decoded->end_bit + 7) / 8);
      return status;
    }
    return Bzip2BlockResult::kNotBlock;
  }

  bool give(UnitBuffer& out, size_t largest) {
    const size_t size = buffers_.output.size();
    if (size > largest || !out.reserve(std::max<size_t>(size, 1))) return false;
    std::memcpy(out.data(), buffers_.output.data(), size);
    out.resize(size);
    return true;
  }

  const int fd_;
  const off_t file_size_;
  Bzip2BlockBuffers buffers_;
  UnitBuffer window_;  // a block's reach of the file, when not clean to its found end
};

std::unique_ptr<UnitDecoder> Bzip2Units::make_decoder(int fd, off_t file_size) const {
  return std::unique_ptr<UnitDecoder>(new (std::nothrow) Bzip2UnitDecoder(fd, file_size));
}

}  // namespace

std::unique_ptr<UnitFormat> make_bzip2_units() { return std::unique_ptr<UnitFormat>(new (std::nothrow) Bzip2Units); }

}  // namespace disc
