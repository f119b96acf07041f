/*
 * Storage grows through realloc, and never shrinks before the destructor frees it.
 */
#include "formats/bzip2_buffer.h"

#include <cstdlib>

namespace disc {

Bzip2Buffer::~Bzip2Buffer() { std::free(bytes_); }

bool Bzip2Buffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(bytes_, capacity);
  // A failed realloc leaves the old block allocated, so bytes_ must stay.
  if (!grown) return false;
  bytes_ = static_cast<unsigned char*>(grown);
  capacity_ = capacity;
  return true;
}

}  // namespace disc
