// The last stage of decoding a bzip2 block: its bytes from the sorted
// form that its codes give (the last column of the sorted rotations and
// the row of the original), the inverse transform then the run-length
// codes of four bytes alike and a count undone.
#ifndef DISC_FORMATS_BZIP2_UNSORT_H
#define DISC_FORMATS_BZIP2_UNSORT_H

#include <cstddef>
#include <cstdint>

#include "formats/unit_buffer.h"

namespace disc {

// What the stage uses, kept from block to block.
struct Bzip2UnsortBuffers {
  UnitBuffer links;  // each row's next row and its byte
  UnitBuffer walk;   // the walks' bytes, then the text before its run-length codes are undone
};

// The block whose last column is the `n` bytes `last` (`counts` holding
// how many of each byte value it has) and whose original is row
// `origin` (below n), into `output` (its size the bytes; at most `bound`
// of them), as libbz2 gives them: where the rows form several cycles, the
// original's repeated to the block's length.  False where it is not a
// block as bzip2 decodes one: its last four bytes alike lack their count,
// or it holds more than `bound`; or where memory cannot be had.
bool unsort_bzip2_block(const unsigned char* last, uint32_t n, const uint32_t* counts, uint32_t origin, size_t bound,
                        Bzip2UnsortBuffers& buffers, UnitBuffer& output);

}  // namespace disc

#endif
