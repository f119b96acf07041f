// Where chunks begin: the ranges handed out to free slots, sized by the
// output per compressed byte so far, and the search for the first place
// in a range where a block may begin.  A place found by one chunk's
// worker is handed on to its neighbour, which would look for it too:
// the chunk before ends its search there, the next chunk begins there.
#ifndef DISC_PARALLEL_PLANNER_H
#define DISC_PARALLEL_PLANNER_H

#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "gzip/parallel/pool.h"

namespace disc {

class Planner {
 public:
  Planner(Pool& pool, int threads, off_t file_size) : pool_(pool), threads_(threads), file_size_(file_size) {}

  // Free slots get the next ranges (lock held).
  void dispatch();
  // Ranges are planned on from `bit`, the handover.
  void plan_from(uint64_t bit) { next_begin_ = bit; }
  // Chunks are to begin at `starts` (after the handover), and nowhere else.
  void plan_at(std::vector<ChunkStart> starts, UnpackWindow unpack) {
    starts_ = std::move(starts);
    unpack_ = unpack;
  }

  // Chunk `s`, planned at a known place, made ready to decode from it: its
  // span's bytes match their CRC-32 and its window is unpacked.  False if
  // not (the data is not what the place was known in).
  bool take_start(Slot& s);

  // The first place in [from, to) where a block may begin, or `to`.
  uint64_t find(Slot& s, uint64_t from, uint64_t to);
  // The first place in `s`'s range, if the chunk before has told it
  // (false: it is to be looked for).
  bool told_candidate(Slot& s, uint64_t* start);
  // The first place in `s`'s range, found, for the chunk before.
  void note_candidate(Slot& s, uint64_t start);
  // The next chunk's first place, if its worker has found it: the search
  // from the range's end would find the same.  kNone if not.
  uint64_t first_candidate_after(Slot& s);
  // The next chunk, not begun yet, is told the first place in its range,
  // which it would look for itself.
  void share_candidate(Slot& s, uint64_t candidate);

  // Compressed and output bytes of the chunks given out (lock held).
  uint64_t stat_in = 0, stat_out = 0;

 private:
  Pool& pool_;
  const int threads_;            // workers wanted
  const off_t file_size_;
  long next_chunk_ = 0;          // the next range's chunk number
  uint64_t next_begin_ = 0;      // ... and where it begins (bits)
  bool ranges_done_ = false;     // the last range is handed out
  std::vector<ChunkStart> starts_;  // the known places chunks begin at (none: found)
  UnpackWindow unpack_ = nullptr;
  size_t next_start_ = 0;        // the known place the next range ends at
};

}  // namespace disc

#endif
