// A slot's buffers outlive the decoder that used them: the next one (for
// the next member, or the next parallel phase of this one) takes them as
// they are, their pages touched already, instead of faulting in fresh
// ones.  They are given back when the list is finished
// (release_spare_buffers).
#ifndef DISC_PARALLEL_SLOT_BUFFERS_H
#define DISC_PARALLEL_SLOT_BUFFERS_H

#include <cstddef>

namespace disc {

struct SlotBuffers {
  unsigned char* out = nullptr;     // 2 * output_capacity() bytes
  unsigned char* input = nullptr;   // kInputSize bytes
  size_t capacity = 0;              // output_capacity() when they were made
};

// A spare set of buffers, or a new one; false when memory is short.
bool take_buffers(SlotBuffers* b);
// Kept as spares (or freed when there are enough); `b` is emptied.
void give_back_buffers(SlotBuffers& b);
// Freed at once, `b` emptied: in a forked child, whose copy of the
// spares' lock may be held.
void free_buffers(SlotBuffers& b);

}  // namespace disc

#endif
