// One bzip2 block decoded by our own decoder, faster than libbz2's, for
// the blocks that the threads decode alone.  It takes only what it is
// sure of: a block it gives is one that libbz2 decodes to the same bytes
// with no error, from its magic to the range's end; anything else (damage,
// a false mark, a randomised block, a code it does not take) it declines,
// for libbz2 to decode and judge.
#ifndef DISC_FORMATS_BZIP2_DECODE_H
#define DISC_FORMATS_BZIP2_DECODE_H

#include <cstddef>
#include <cstdint>

#include "formats/unit_buffer.h"
#include "formats/bzip2_unsort.h"

namespace disc {

// What the decoder uses, kept from block to block by its caller.
struct Bzip2DecodeBuffers {
  UnitBuffer tables;  // the block's codes and selectors
  UnitBuffer last;    // the last column of its sorted rotations
  Bzip2UnsortBuffers unsort;
};

// Decodes the block whose magic is at bit `start` of `data` (its `size`
// bytes) and which ends exactly at bit `end`, in a stream of `level` (1 to
// 9), into `output` (its size the bytes).  True only when the block is
// whole and clean: its header, codes and data as libbz2 takes them, its
// last bit just before `end`, at most bzip2_block_output_bound(level)
// bytes, its CRC the one stored.  False declines (the output is then
// anything): the caller asks libbz2.  Safe to call from several threads
// at once, each with its own buffers.
bool decode_bzip2_block_fast(const unsigned char* data, size_t size, uint64_t start, uint64_t end, int level,
                             Bzip2DecodeBuffers& buffers, UnitBuffer& output);

}  // namespace disc

#endif
