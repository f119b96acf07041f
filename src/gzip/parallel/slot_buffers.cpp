#include "gzip/parallel/slot_buffers.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>

#include "base/spares.h"
#include "gzip/parallel/member_input.h"
#include "gzip/parallel/parallel_inflate.h"
#include "gzip/parallel/pool.h"
#include "gzip/parallel/settings.h"

namespace disc {
namespace {

constexpr int kMaxSpare = 64 + 2 + kMaxSlotsOnLoan;  // the slots of the most threads

constexpr size_t kHugePage = 2 << 20;

// A slot's output is written by one worker from its start, megabytes at a
// time: in huge pages it costs one page fault per 2 MiB instead of 512,
// which with many workers faulting at once (the lock on the process's
// memory map is one) made the first chunks late, and freeing it costs as
// little.  Where the system keeps no huge pages, it is ordinary memory.
unsigned char* allocate_output(size_t bytes) {
  const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, size);
  if (memory) madvise(memory, size, MADV_HUGEPAGE);
  return static_cast<unsigned char*>(memory);
}

}  // namespace

void free_buffers(SlotBuffers& b) {
  std::free(b.out);
  std::free(b.input);
  b = SlotBuffers();
}

namespace {
using SpareBuffers = Spares<SlotBuffers, kMaxSpare, free_buffers>;
}  // namespace

bool take_buffers(SlotBuffers* b) {
  while (SpareBuffers::take(b)) {
    if (b->capacity == output_capacity()) return true;
    free_buffers(*b);  // made for a test's other size
  }
  b->capacity = output_capacity();
  b->out = allocate_output(2 * b->capacity);  // symbols: two bytes each
  b->input = static_cast<unsigned char*>(std::malloc(kInputSize));
  if (b->out && b->input) return true;
  free_buffers(*b);
  return false;
}

void give_back_buffers(SlotBuffers& b) {
  if (!b.out) return;
  SpareBuffers::keep(b);
  b = SlotBuffers();
}

void release_spare_buffers() {
  SpareBuffers::release();
  release_spare_blocks();  // the members' compressed bytes'
}

}  // namespace disc
