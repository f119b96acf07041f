// Finding where a deflate block plausibly begins, at any bit of a
// stream whose earlier part is unknown: the entry point for decoding one
// member on several threads.  A place found here is only a candidate;
// the decoder proves it (or not) by decoding in order up to it.
#ifndef DISC_BLOCK_FINDER_H
#define DISC_BLOCK_FINDER_H

#include <cstddef>
#include <cstdint>

namespace disc {

// The first bit offset in [from, to) of `data` (its `size` bytes) where a
// deflate block header stands that zlib's inflate would accept whole: a
// dynamic-Huffman header whose three codes are valid and complete (a
// distance code may also be a single code, or none), or a stored block
// whose padding bits are zero and whose LEN and NLEN agree.  Fixed-Huffman
// blocks are not looked for: any bits would do for one.  A header that
// would run past `size` is not taken.  Returns `to` when there is none.
uint64_t find_block_start(const unsigned char* data, size_t size, uint64_t from, uint64_t to);

}  // namespace disc

#endif
