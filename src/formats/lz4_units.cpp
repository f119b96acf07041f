// lz4's units for the threads.  A frame of independent blocks is cut into
// its header, each block (its size word, its bytes, its checksum if the
// frame has them) decoded on its own with LZ4_decompress_safe into the
// frame's block size, and its end mark; a skippable frame is one unit; a
// legacy frame is its magic number, then each block.  liblz4's frame
// decoder begins only at a frame's start, so a frame's units resume there.
// A frame whose content checksum is asked for is left to the one decoder:
// the hash runs over the whole frame's output in order, which the pool
// does not show its consumer.  So are frames of linked blocks, with a
// dictionary, or whose header is not one liblz4 takes.
#include "formats/lz4_units.h"

#include <lz4.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "formats/lz4_format.h"
#include "formats/xxh32.h"
#include "io/read_at.h"

namespace disc {
namespace {

// Unit::kind: the unit's type, and for a frame's units its descriptor's
// two bytes (FLG << 8 | BD << 16).
enum Type { kHeader = 1, kBlock, kEnd, kSkippable, kLegacyHeader, kLegacyBlock };

// The descriptor's flags (FLG) and block size (BD).
constexpr unsigned kVersionMask = 0xC0, kVersion = 0x40;
constexpr unsigned kIndependent = 0x20, kBlockChecksum = 0x10, kContentSize = 0x08, kContentChecksum = 0x04;
constexpr unsigned kFlagsReserved = 0x02, kDictionary = 0x01;
constexpr unsigned kSizeReserved = 0x8F;
constexpr uint32_t kUncompressed = 0x80000000u;
constexpr size_t kWord = 4;
constexpr size_t kLongestHeader = 4 + 2 + 8 + 4 + 1;  // magic, FLG and BD, content size, dictionary, checksum

uint32_t le32(const unsigned char* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Type type_of(const Unit& unit) { return static_cast<Type>(unit.kind & 0xFF); }
unsigned flags_of(const Unit& unit) { return unit.kind >> 8 & 0xFF; }
// The most output of a block of the frame `unit` is in: 64 KiB to 4 MiB.
size_t block_size_of(const Unit& unit) { return size_t(1) << (8 + 2 * (unit.kind >> 20 & 7)); }

// A unit of `type` over [begin, end), resumed from `resume`, that decodes to nothing.
Unit empty_unit(Type type, off_t begin, off_t end, off_t resume) {
  Unit unit;
  unit.begin = begin;
  unit.end = end;
  unit.resume = resume;
  unit.output_known = true;
  unit.kind = type;
  return unit;
}

class Lz4Units final : public UnitFormat {
 public:
  bool find(int fd, off_t at, off_t file_size, Unit* unit) const override;
  bool find_next(int fd, const Unit& unit, off_t file_size, Unit* next) const override;
  // A frame ends with its end mark; a legacy frame after any block.
  bool may_end_data(const Unit& unit) const override { return type_of(unit) != kHeader && type_of(unit) != kBlock; }
  std::unique_ptr<UnitDecoder> make_decoder(int fd, off_t file_size) const override;
  bool follows(const Unit& unit, uint64_t* state) const override;
  bool resumes_at_holder() const override { return true; }

 private:
  static bool frame_header(const unsigned char* head, size_t got, off_t at, Unit* unit);
};

bool Lz4Units::find(int fd, off_t at, off_t file_size, Unit* unit) const {
  unsigned char head[kLongestHeader];
  const size_t got = read_at(fd, head, sizeof head, at);
  if (got < kWord) return false;
  const uint32_t magic = le32(head);
  if (magic == kLz4LegacyMagic) {
    *unit = empty_unit(kLegacyHeader, at, at + static_cast<off_t>(kWord), at);
    return true;
  }
  if ((magic & kLz4SkippableMask) == kLz4SkippableMagic) {
    if (got < 2 * kWord) return false;
    *unit = empty_unit(kSkippable, at, at + static_cast<off_t>(2 * kWord + le32(head + kWord)), -1);
    return unit->end <= file_size;
  }
  return magic == kLz4FrameMagic && frame_header(head, got, at, unit) && unit->end <= file_size;
}

// A frame's header, as strict as liblz4 is with it, and only for frames
// whose blocks the threads can decode and check: `check` carries the
// content size the frame's output is checked against (0: none told).
bool Lz4Units::frame_header(const unsigned char* head, size_t got, off_t at, Unit* unit) {
  if (got < 7) return false;
  const unsigned flags = head[4], size = head[5];
  if ((flags & kVersionMask) != kVersion || flags & (kFlagsReserved | kDictionary | kContentChecksum) ||
      !(flags & kIndependent) || size & kSizeReserved || (size >> 4) < 4)
    return false;
  const size_t length = 4 + 2 + (flags & kContentSize ? 8 : 0) + 1;
  if (got < length || (xxh32(head + 4, length - 5, 0) >> 8 & 0xFF) != head[length - 1]) return false;
  *unit = empty_unit(kHeader, at, at + static_cast<off_t>(length), at);
  unit->kind |= static_cast<int>(flags << 8 | size << 16);
  if (flags & kContentSize) {
    const uint64_t content = le32(head + 6) | uint64_t(le32(head + 10)) << 32;
    if (content > UINT32_MAX) return false;  // more than `check` holds: in order
    unit->check = static_cast<uint32_t>(content);
  }
  return true;
}

bool Lz4Units::find_next(int fd, const Unit& unit, off_t file_size, Unit* next) const {
  const Type type = type_of(unit);
  if (type == kEnd || type == kSkippable) return find(fd, unit.end, file_size, next);
  unsigned char head[kWord];
  if (read_at(fd, head, kWord, unit.end) != kWord) return false;
  const uint32_t word = le32(head);
  if (type == kLegacyHeader || type == kLegacyBlock) {
    if (word > kLz4LegacyBound) return find(fd, unit.end, file_size, next);  // the next frame's magic
    *next = empty_unit(kLegacyBlock, unit.end, unit.end + static_cast<off_t>(kWord + word), unit.resume);
    next->output_known = false;
    return next->end <= file_size;
  }
  const unsigned flags = flags_of(unit);
  if (word == 0) {
    *next = empty_unit(kEnd, unit.end, unit.end + static_cast<off_t>(kWord), -1);
  } else {
    const uint32_t size = word & ~kUncompressed;
    if (size > block_size_of(unit)) return false;
    *next = empty_unit(kBlock, unit.end,
                       unit.end + static_cast<off_t>(kWord + size + (flags & kBlockChecksum ? kWord : 0)), unit.resume);
    next->output_known = word & kUncompressed;
    next->output = next->output_known ? size : 0;
  }
  next->kind |= unit.kind & ~0xFF;
  next->check = unit.check;
  return next->end <= file_size;
}

// The content size told by a frame's header is checked as its blocks
// come (`state`: their output so far), so that the threads give out no
// more than it.
bool Lz4Units::follows(const Unit& unit, uint64_t* state) const {
  const Type type = type_of(unit);
  if (type == kHeader) *state = 0;
  if (!(flags_of(unit) & kContentSize)) return true;
  if (type == kBlock) *state += unit.output;
  return type == kEnd ? *state == unit.check : *state <= unit.check;
}

class Lz4UnitDecoder final : public UnitDecoder {
 public:
  // `decoded->output` is set to a block's output, for follows().
  bool decode(const Unit& unit, const unsigned char* in, UnitBuffer& out, size_t largest, Unit* decoded) override {
    out.resize(0);
    const Type type = type_of(unit);
    if (type != kBlock && type != kLegacyBlock) return true;
    const uint32_t word = le32(in);
    const unsigned char* data = in + kWord;
    const size_t size = word & (type == kBlock ? ~kUncompressed : ~0u);
    const size_t most = type == kBlock ? block_size_of(unit) : kLz4LegacyBlockOutput;
    if (most > largest || !out.reserve(most)) return false;
    if (type == kBlock && flags_of(unit) & kBlockChecksum && xxh32(data, size, 0) != le32(data + size)) return false;
    if (type == kBlock && word & kUncompressed) {
      std::memcpy(out.data(), data, size);
      out.resize(size);
    } else {
      const int made = LZ4_decompress_safe(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out.data()),
                                           static_cast<int>(size), static_cast<int>(most));
      if (made < 0) return false;
      out.resize(static_cast<size_t>(made));
    }
    decoded->output = out.size();
    decoded->output_known = true;
    return true;
  }
};

std::unique_ptr<UnitDecoder> Lz4Units::make_decoder(int, off_t) const {
  return std::unique_ptr<UnitDecoder>(new (std::nothrow) Lz4UnitDecoder);
}

}  // namespace

std::unique_ptr<UnitFormat> make_lz4_units() { return std::unique_ptr<UnitFormat>(new (std::nothrow) Lz4Units); }

}  // namespace disc
