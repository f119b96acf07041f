#include "gzip/parallel/slot_buffers.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>

#include "base/scoped_lock.h"
#include "gzip/parallel/member_input.h"
#include "gzip/parallel/parallel_inflate.h"
#include "gzip/parallel/pool.h"
#include "gzip/parallel/settings.h"

namespace disc {
namespace {

constexpr int kMaxSpare = 64 + 2 + kMaxSlotsOnLoan;  // the slots of the most threads
pthread_mutex_t spare_mutex = PTHREAD_MUTEX_INITIALIZER;
SlotBuffers spare[kMaxSpare];  // guarded by spare_mutex
int spare_count = 0;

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

bool take_buffers(SlotBuffers* b) {
  {
    Lock lock(&spare_mutex);
    while (spare_count > 0) {
      *b = spare[--spare_count];
      if (b->capacity == output_capacity()) return true;
      free_buffers(*b);  // made for a test's other size
    }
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
  Lock lock(&spare_mutex);
  if (spare_count < kMaxSpare) spare[spare_count++] = b;
  else free_buffers(b);
  b = SlotBuffers();
}

void release_spare_buffers() {
  {
    Lock lock(&spare_mutex);
    while (spare_count > 0) free_buffers(spare[--spare_count]);
  }
  release_spare_blocks();  // the members' compressed bytes'
}

}  // namespace disc
