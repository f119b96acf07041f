#include "formats/unit_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace disc {

UnitBuffer::~UnitBuffer() { std::free(data_); }

namespace {

constexpr size_t kHugePage = 2 << 20;

}  // namespace

// A unit's bytes and output are written megabytes at a time by one
// worker: in huge pages they cost one page fault per 2 MiB instead of
// 512, which with eight workers faulting at once (on one lock, the
// process's memory map) made pzstd's frames on 8 threads take 0.175 s
// instead of 0.14.  Where the system keeps no huge pages, it is
// ordinary memory.
bool UnitBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  const bool huge = capacity >= kHugePage;
  if (huge) capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  void* grown = huge ? std::aligned_alloc(kHugePage, capacity) : std::malloc(capacity);
  if (!grown) return false;
  if (huge) madvise(grown, capacity, MADV_HUGEPAGE);
  if (size_) std::memcpy(grown, data_, size_);
  std::free(data_);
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
