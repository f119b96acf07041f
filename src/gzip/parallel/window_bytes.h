// A chunk decoded with its window unknown holds, where a byte came from
// the window, only the window position it came from.  Once the chunk before
// has been given out its window is known, and those bytes are put in:
// the last 32 KiB at once (the next chunk's window), the rest by a
// worker, or the chunk is decoded again with its window, whichever costs
// less.
#ifndef DISC_PARALLEL_WINDOW_BYTES_H
#define DISC_PARALLEL_WINDOW_BYTES_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gzip/parallel/chunk_decoder.h"
#include "gzip/parallel/slot.h"

namespace disc {

// The last 32 KiB of output after chunk `s` (its window known, its window
// bytes not yet put in) into `into`, `*into_size` bytes: false if one
// reached back before the member.
bool resolve_tail(const Slot& s, unsigned char* into, size_t* into_size);

class WindowBytes {
 public:
  explicit WindowBytes(ChunkDecoder& decoder) : decoder_(decoder) {}

  // The window bytes put into chunk `s`, its window known, or the chunk
  // decoded again with its window, whichever costs less: a worker's
  // task.  finish_failed if a byte reached back before the member.
  void finish(Slot& s);

 private:
  bool decode_again_pays(const Slot& s) const;

  ChunkDecoder& decoder_;
  // What putting window bytes in cost, per byte looked at (ns / 256),
  // measured; decoding again costs what the first decoding did.
  std::atomic<uint64_t> put_in_cost{0};  // 0: not measured yet
};

}  // namespace disc

#endif
