// zstd's units for the threads: its frames, each found from its header
// and its blocks' headers, decoded whole in one call where the header
// tells its size or its blocks bound it, else streaming into a buffer
// that grows.
#define ZSTD_STATIC_LINKING_ONLY  // the frame header's fields
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "formats/decoding_reader.h"
#include "formats/unit_reader.h"
#include "io/read_at.h"

namespace disc {
namespace {

constexpr uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr size_t kBlockHeader = 3;
constexpr size_t kChecksum = 4;
constexpr size_t kFirstGuess = 1 << 20;  // output first made room for, when the header does not tell

uint32_t le32(const unsigned char* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool skippable(uint32_t magic) { return (magic & kSkippableMask) == ZSTD_MAGIC_SKIPPABLE_START; }

class ZstdUnits final : public UnitFormat {
 public:
  bool find(int fd, off_t at, off_t file_size, Unit* unit) const override;
  std::unique_ptr<UnitDecoder> make_decoder(int fd, off_t file_size) const override;
};

bool ZstdUnits::find(int fd, off_t at, off_t file_size, Unit* unit) const {
  unsigned char head[ZSTD_FRAMEHEADERSIZE_MAX];
  const size_t got = read_at(fd, head, sizeof head, at);
  if (got < 8) return false;
  unit->begin = at;
  if (skippable(le32(head))) {
    unit->end = at + 8 + static_cast<off_t>(le32(head + 4));
    unit->output = 0;
    unit->output_known = true;
    return unit->end <= file_size;
  }
  ZSTD_frameHeader header;
  if (le32(head) != ZSTD_MAGICNUMBER || ZSTD_getFrameHeader(&header, head, got) != 0 ||
      header.windowSize > kWindowLimit)
    return false;
  off_t pos = at + static_cast<off_t>(header.headerSize);
  for (bool last = false; !last;) {
    unsigned char block[kBlockHeader];
    if (read_at(fd, block, kBlockHeader, pos) != kBlockHeader) return false;
    const uint32_t bits = block[0] | static_cast<uint32_t>(block[1]) << 8 | static_cast<uint32_t>(block[2]) << 16;
    last = bits & 1;
    const uint32_t type = bits >> 1 & 3, size = bits >> 3;
    if (type == 3) return false;  // reserved
    pos += static_cast<off_t>(kBlockHeader + (type == 1 ? 1 : size));  // an RLE block holds one byte
    if (pos > file_size) return false;
  }
  if (header.checksumFlag) pos += kChecksum;
  if (pos > file_size) return false;
  unit->end = pos;
  unit->output_known = header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  unit->output = unit->output_known ? header.frameContentSize : 0;
  return true;
}

class ZstdUnitDecoder final : public UnitDecoder {
 public:
  explicit ZstdUnitDecoder(ZSTD_DCtx* context) : context_(context) {}
  ~ZstdUnitDecoder() override { ZSTD_freeDCtx(context_); }

  bool decode(const Unit& unit, const unsigned char* in, UnitBuffer& out, size_t largest, Unit*) override {
    const size_t size = static_cast<size_t>(unit.end - unit.begin);
    out.resize(0);
    if (skippable(le32(in))) return true;
    if (unit.output_known) return whole(in, size, static_cast<size_t>(unit.output), true, out);
    // A frame that does not tell its size (pzstd's) tells a bound on it:
    // its blocks, each at most a block's largest output.  Made room for at
    // once, the buffer is never grown and copied as the output comes.
    const unsigned long long bound = ZSTD_decompressBound(in, size);
    if (bound != ZSTD_CONTENTSIZE_ERROR && bound <= largest) return whole(in, size, static_cast<size_t>(bound), false, out);
    return stream(in, size, out, largest);
  }

 private:
  // The frame decoded in one call into room for `room` bytes: exactly
  // that many when `exact`.
  bool whole(const unsigned char* in, size_t size, size_t room, bool exact, UnitBuffer& out) {
    if (!out.reserve(std::max<size_t>(room, 1))) return false;
    const size_t made = ZSTD_decompressDCtx(context_, out.data(), room, in, size);
    if (ZSTD_isError(made) || (exact && made != room)) return false;
    out.resize(made);
    return true;
  }

  bool stream(const unsigned char* in, size_t size, UnitBuffer& out, size_t largest) {
    if (ZSTD_isError(ZSTD_DCtx_reset(context_, ZSTD_reset_session_only))) return false;
    ZSTD_inBuffer input{in, size, 0};
    size_t have = 0;
    for (;;) {
      if (have == out.capacity()) {
        const size_t more = std::min(largest, std::max(kFirstGuess, 2 * have));
        out.resize(have);  // kept as the buffer grows
        if (more <= have || !out.reserve(more)) return false;
      }
      ZSTD_outBuffer output{out.data(), out.capacity(), have};
      const size_t hint = ZSTD_decompressStream(context_, &output, &input);
      if (ZSTD_isError(hint)) return false;
      have = output.pos;
      if (hint == 0) break;
      if (input.pos == size && output.pos < output.size) return false;  // cut short
    }
    out.resize(have);
    return input.pos == size;
  }

  ZSTD_DCtx* context_;  // owned
};

std::unique_ptr<UnitDecoder> ZstdUnits::make_decoder(int, off_t) const {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (!context) return nullptr;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 31))) {
    ZSTD_freeDCtx(context);
    return nullptr;
  }
  std::unique_ptr<UnitDecoder> decoder(new (std::nothrow) ZstdUnitDecoder(context));
  if (!decoder) ZSTD_freeDCtx(context);
  return decoder;
}

}  // namespace

std::unique_ptr<UnitFormat> make_zstd_units() { return std::unique_ptr<UnitFormat>(new (std::nothrow) ZstdUnits); }

}  // namespace disc
