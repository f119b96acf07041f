// A buffer that grows, for the unit readers and their formats.
#ifndef DISC_FORMATS_UNIT_BUFFER_H
#define DISC_FORMATS_UNIT_BUFFER_H

#include <cstddef>

namespace disc {

// One buffer, grown as needed: a unit's bytes or output, or what decoding
// one uses.  Move-only; frees itself.
class UnitBuffer {
 public:
  UnitBuffer() = default;
  UnitBuffer(UnitBuffer&& other) noexcept { swap(other); }
  UnitBuffer& operator=(UnitBuffer&& other) noexcept {
    swap(other);
    return *this;
  }
  UnitBuffer(const UnitBuffer&) = delete;
  UnitBuffer& operator=(const UnitBuffer&) = delete;
  ~UnitBuffer();

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Room for `capacity` bytes at least, the size() bytes held kept; false
  // when memory is short.
  bool reserve(size_t capacity);
  void resize(size_t size) { size_ = size; }  // at most capacity()
  // Forgets the memory without freeing it (a forked child's, which a
  // worker of the parent may have been growing at the fork).
  void forget() { data_ = nullptr, size_ = capacity_ = 0; }

 private:
  void swap(UnitBuffer& other) noexcept;
  unsigned char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

}  // namespace disc

#endif
