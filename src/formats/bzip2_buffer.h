// A malloc'd buffer that grows, for bzip2's blocks and their decoding.
#ifndef DISC_FORMATS_BZIP2_BUFFER_H
#define DISC_FORMATS_BZIP2_BUFFER_H

#include <cstddef>

namespace disc {

// A malloc'd buffer that grows; freed with it.
class Bzip2Buffer {
 public:
  Bzip2Buffer() = default;
  ~Bzip2Buffer();
  Bzip2Buffer(const Bzip2Buffer&) = delete;
  Bzip2Buffer& operator=(const Bzip2Buffer&) = delete;

  // At least `capacity` bytes, the first size() kept; false when memory
  // cannot be had (the buffer is as it was).
  bool reserve(size_t capacity);
  unsigned char* bytes() { return bytes_; }
  const unsigned char* bytes() const { return bytes_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void set_size(size_t size) { size_ = size; }

 private:
  unsigned char* bytes_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace disc

#endif
