// The last bytes of a stream's output, up to deflate's window: what a
// decoder that begins later needs in order to go on (its dictionary).
#ifndef DISC_DEFLATE_WINDOW_H
#define DISC_DEFLATE_WINDOW_H

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/tuning.h"

namespace disc {

class Window {
 public:
  // `size` more bytes of output at `data`: the last kWindowSize of all
  // the output so far are kept.
  void append(const unsigned char* data, size_t size) {
    if (size >= kWindowSize) {
      std::memcpy(bytes_, data + size - kWindowSize, kWindowSize);
    } else {
      std::memmove(bytes_, bytes_ + size, kWindowSize - size);
      std::memcpy(bytes_ + kWindowSize - size, data, size);
    }
    size_ = std::min(kWindowSize, size_ + size);
  }
  void clear() { size_ = 0; }
  // The bytes kept, the latest last.
  const unsigned char* data() const { return bytes_ + kWindowSize - size_; }
  size_t size() const { return size_; }

 private:
  unsigned char bytes_[kWindowSize];  // the bytes kept end at its end
  size_t size_ = 0;
};

}  // namespace disc

#endif
