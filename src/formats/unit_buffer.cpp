#include "formats/unit_buffer.h"

#include <cstdlib>
#include <utility>

namespace disc {

UnitBuffer::~UnitBuffer() { std::free(data_); }

bool UnitBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(data_, capacity);
  if (!grown) return false;
  data_ = static_cast<unsigned char*>(grown);
  capacity_ = capacity;
  return true;
}

void UnitBuffer::swap(UnitBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

}  // namespace disc
