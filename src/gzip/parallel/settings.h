// The sizes the parallel decoder works with, and the settings tests give
// it in their place.
#ifndef DISC_PARALLEL_SETTINGS_H
#define DISC_PARALLEL_SETTINGS_H

#include <cstddef>
#include <cstdint>

#include "gzip/parallel/parallel_inflate.h"

namespace disc {

constexpr size_t kFirstChunk = 128 << 10;     // compressed bytes of the first chunk
constexpr size_t kSmallestMember = 2 << 20;   // ... of a member decoded in parallel
constexpr size_t kMinChunk = 128 << 10;       // ... and the bounds chunks adapt between
constexpr size_t kMaxChunk = 4 << 20;
constexpr size_t kDefaultOutput = 8 << 20;    // output a chunk holds at most
constexpr size_t kTargetOutput = 5 << 20;     // output a chunk is sized for
constexpr size_t kPiece = 64 << 10;           // compressed bytes given a decoder at a time
constexpr size_t kSearchSpan = 64 << 10;      // compressed bytes searched at a time (between looks at quit)
constexpr size_t kHeaderMargin = 1024;        // longer than any block header
constexpr size_t kLargestWant = 128 << 10;    // the most bytes a decoder asks its input for at a time
constexpr size_t kInputSize = 1 << 20;        // a chunk's input buffer, where it reads for itself
constexpr size_t kProofRoom = 4 << 10;        // output room a proof may use (the block's last symbols)
constexpr uint64_t kNone = ~uint64_t{0};
static_assert(kSearchSpan + kHeaderMargin <= kLargestWant && kPiece <= kLargestWant && kLargestWant <= kInputSize,
              "what a decoder asks for at a time fits in its input");

// Output a chunk holds at most, and compressed bytes given a decoder at a
// time: the defaults, or what a test set.
size_t output_capacity();
size_t piece_size();

}  // namespace disc

#endif
