// lz4's framing, as its one decoder and the threads both read it.
#ifndef DISC_FORMATS_LZ4_FORMAT_H
#define DISC_FORMATS_LZ4_FORMAT_H

#include <lz4.h>

#include <cstddef>
#include <cstdint>

namespace disc {

constexpr uint32_t kLz4LegacyMagic = 0x184C2102;
constexpr uint32_t kLz4FrameMagic = 0x184D2204;
constexpr uint32_t kLz4SkippableMagic = 0x184D2A50;  // ... to 0x184D2A5F
constexpr uint32_t kLz4SkippableMask = ~0xFu;
// A legacy frame's blocks: at most 8 MiB of output each; a block's size
// word past the bound of its compressed bytes is the next frame's magic.
constexpr int kLz4LegacyBlockOutput = 8 << 20;
constexpr size_t kLz4LegacyBound = LZ4_COMPRESSBOUND(kLz4LegacyBlockOutput);

}  // namespace disc

#endif
