// One chunk's decoding.  Where its start is not known, the first place
// in its range where a block header plausibly stands is decoded from by
// the marker decoder (marker_inflate.h), whose output names, where a byte
// came from the window, the window's position.  Once a block ends after
// 32 KiB of output free of markers, no later byte can come from the
// window, and ISA-L goes on from there with that output as its window.
//
// A chunk ends at the first place at or after its range's end where
// decoding in order reaches a block boundary.  That is proved with the
// decoder itself: it is given the data up to the place, then a final
// empty block; it ends cleanly, having used every bit, exactly when a
// block ended there.
#ifndef DISC_PARALLEL_CHUNK_DECODER_H
#define DISC_PARALLEL_CHUNK_DECODER_H

#include <isa-l/igzip_lib.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "gzip/parallel/planner.h"
#include "gzip/parallel/slot.h"

namespace disc {

class ChunkDecoder {
 public:
  ChunkDecoder(Planner& planner, const std::atomic<bool>& quit) : planner_(planner), quit_(quit) {}

  // Decodes the slot's range into its output, from its start; with
  // `resume`, goes on after kFull once the output was taken.  The
  // outcome is the slot's.
  void decode(Slot& s, bool resume);
  // Decodes the chunk again from its start with its window known, up to
  // the same end, so that its output needs no window bytes put in;
  // finish_failed where that does not end as it did, or with other output.
  void decode_again(Slot& s);

  inflate_state handover;  // chunk 0's decoder, as handed over
  bool crc_input = false;  // a proved chunk's in_crc is worked out (set before any decoding)

 private:
  Outcome decode_from_start(Slot& s);
  Outcome marker_phase(Slot& s);
  bool hand_over(Slot& s);
  Outcome main_phase(Slot& s);
  Outcome end_search(Slot& s);
  bool feed_isal(Slot& s, off_t until, Outcome* outcome);
  // ISA-L wrote positions [from, out_size): taken into the running CRC-32
  // where it goes on from there.
  static void crc_output(Slot& s, size_t from);
  // The CRC-32 of positions [marked_end, out_size): the part taken so far
  // joined by the rest.
  static uint32_t output_crc(const Slot& s);
  bool prove(Slot& s, uint64_t bit);
  bool trailer_fits(Slot& s);

  Planner& planner_;
  const std::atomic<bool>& quit_;  // the pool is stopping: the work is given up
};

}  // namespace disc

#endif
