// The two made-up windows a chunk is first decoded after, its real window
// being unknown.  In A a window byte is its position's low byte; in B
// that, with a bit pattern from the position's high byte (never 0) put
// over it.  So A's and B's outputs differ exactly where a byte came from
// the window, and the two bytes tell which.
#ifndef DISC_PARALLEL_MADE_UP_WINDOWS_H
#define DISC_PARALLEL_MADE_UP_WINDOWS_H

#include <cstddef>
#include <cstdint>

#include "parallel_inflate.h"

namespace disc {

struct MadeUpWindows {
  unsigned char a[kWindowSize], b[kWindowSize];
  MadeUpWindows() {
    for (size_t i = 0; i < kWindowSize; ++i) {
      a[i] = static_cast<unsigned char>(i);
      b[i] = static_cast<unsigned char>(i ^ ((i >> 8) + 1));
    }
  }
};
extern const MadeUpWindows made_up_windows;

// The window position that A's byte `a` and B's byte `b` came from.
inline uint16_t window_index(unsigned char a, unsigned char b) {
  return static_cast<uint16_t>(a | (((a ^ b) - 1) << 8));
}

}  // namespace disc

#endif
