// One chunk of a member being decoded in parallel: what it is to decode,
// its state in the pool, and what came of it.
#ifndef DISC_PARALLEL_SLOT_H
#define DISC_PARALLEL_SLOT_H

#include <isa-l/igzip_lib.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "deflate/marker_inflate.h"
#include "gzip/parallel/input.h"
#include "gzip/parallel/parallel_inflate.h"

namespace disc {

enum class Outcome {
  kProved,     // ended at end_bit, proved to be a block boundary
  kMemberEnd,  // the deflate data ended in the chunk; trailer_at follows
  kFull,       // the output is full: decoding goes on once it is taken
  kNoStart,    // no place in the range could be decoded from
  kGaveUp,     // the output filled before the window bytes were all found
  kFault,      // the data cannot be decoded (or the file read) from start_bit
};

// A chunk is queued, decoded, then (where its window bytes must be put in)
// queued again to be finished.  Every change goes through
// Pool::set_status, with the pool's lock held:
//
//            planned                a worker, or the consumer
//   kFree ------------> kQueued -----------------------------> kRunning
//     |                    |                                      |
//     | the last range,    | passed by the chunk before,          | decoded
//     | made up at the     | never begun                          v
//     | proved place       +-----------------------------------> kDone
//     +--------------------------------------------------------->  |
//                                                                  | its window known
//            no window bytes to put in                             v
//   kFinished <----------------------------------------------- (start_finish)
//     ^                                                            |
//     | put in (or decoded again)     a worker, or the consumer    v
//   kFinishing <--------------------------------------------- kFinishQueued
//
// The consumer gives a slot back (kFree) once it is done with it: after
// its output is given out (and what of it was lent, given back), or when
// the chunk before ran past it.
enum class Status { kFree, kQueued, kRunning, kDone, kFinishQueued, kFinishing, kFinished };

struct Slot {
  // Set by the consumer, with the lock held, before it is queued.
  long chunk = -1;          // the chunk's number in the member
  uint64_t begin = 0;       // its range, in bits of the file
  uint64_t end = 0;
  bool last = false;        // the range runs to the end of the file
  bool known = false;       // decoding begins at `begin`, after `window`
  bool handed_over = false; // ... with the in-order decoder's state as handed over
  long start_index = -1;    // ... at the planner's known place of this number,
                            // whose window it unpacks (-1: none)
  bool end_given = false;   // it ends exactly at `end`, a known place, or fails
  unsigned char window[kWindowSize];
  size_t window_size = 0;

  // With the lock held.
  Status status = Status::kFree;
  bool candidate_known = false;  // the first place found at or after `begin`
  uint64_t candidate = 0;


  // Written by the thread decoding it; read by the consumer once kDone.
  Outcome outcome = Outcome::kFault;
  uint64_t start_bit = 0;   // where decoding began
  uint64_t end_bit = 0;     // kProved: where it ended
  bool in_crc_known = false;  // ... and the CRC-32 of its whole bytes (crc_input),
  uint32_t in_crc = 0;        // from the byte after its start's to its end's
  off_t trailer_at = 0;     // kMemberEnd: the first byte after the deflate data
  // The output, output_capacity() positions.  Its first marked_end are
  // symbols (marker_inflate.h), two bytes each, from out; the bytes after
  // them follow the symbols, at out + 2 * marked_end.  Once the window
  // bytes are put in (or the chunk decoded again), the output is bytes
  // from out, which the consumer takes.
  unsigned char* out = nullptr;  // 2 * output_capacity() bytes
  size_t capacity = 0;           // output_capacity() as it was when they were made
  size_t out_size = 0;           // output of this segment
  uint32_t out_crc = 0;          // CRC-32 of the segment's output from marked_end, worked out
                                 // by its decoder; of all of it once the window bytes are in
  size_t marked_end = 0;         // positions before it are symbols
  // The CRC-32 of positions [crc_from, crc_to), taken by ISA-L's feeder
  // after each call while that output is in the cache: of use where
  // crc_from is marked_end and crc_to within out_size.
  uint32_t crc_so_far = 0;
  size_t crc_from = 0;
  size_t crc_to = 0;
  bool finish_queued = false;    // the window is known: the window bytes are put in
  bool finish_failed = false;    // ... one reached back before the member
  uint64_t isal_ns = 0;          // time isal spent decoding this segment

  // The consumer's own: output of the slot lent out (Piece::lent) and
  // not given back yet, and whether the slot is kept for it alone.
  size_t lent = 0;
  bool on_loan = false;

  uint16_t* symbols() const { return reinterpret_cast<uint16_t*>(out); }
  unsigned char* bytes() const { return out + marked_end; }  // position i >= marked_end at bytes()[i]

  // The decoding, kept across kFull.
  MarkerInflate marker;     // the decoder while the window is not known
  inflate_state isal;       // ISA-L's, with the window known
  inflate_state saved;      // isal, before a proof is tried
  bool marking = false;     // the marker decoder decodes
  off_t isal_fed = 0;       // the next file byte for isal
  uint64_t search_from = 0; // the end search goes on from this bit
  Input input;
};

}  // namespace disc

#endif
