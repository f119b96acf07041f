// The pieces for decoding one bzip2 stream's blocks on several threads,
// none of which starts a thread: finding where blocks may begin, decoding
// one block alone, and combining the blocks' CRCs as the stream's end
// mark holds them.
//
// A stream is "BZh" and a level '1'..'9' (blocks of that many 100 kB),
// then its blocks, each starting with a 48-bit magic at any bit, then a
// 48-bit end mark, the 32-bit CRC of the blocks' CRCs combined, and zero
// bits up to a byte.  Bits are counted from a byte's high bit, as bzip2
// writes them: bit b is bit 7 - b % 8 of byte b / 8.
//
// A block's data may hold either magic by chance, so a mark found is only
// a candidate.  Decoding proves it: a block decoded from a proven start
// that ends exactly at the next candidate proves that candidate, and one
// that does not shows the candidate is false (or the data damaged); the
// range is then merged with the next and decoded again.
#ifndef DISC_FORMATS_BZIP2_BLOCKS_H
#define DISC_FORMATS_BZIP2_BLOCKS_H

#include <cstddef>
#include <cstdint>

#include "formats/unit_buffer.h"
#include "formats/bzip2_decode.h"

namespace disc {

constexpr uint64_t kBzip2BlockMagic = 0x314159265359;
constexpr uint64_t kBzip2EndMagic = 0x177245385090;
constexpr uint64_t kBzip2MagicBits = 48;
constexpr uint64_t kBzip2HeaderBits = 32;  // "BZh" and the level

// A place where a magic stands.
struct Bzip2Mark {
  uint64_t bit;  // the magic's first bit
  bool end;      // the end-of-stream mark; else a block's start
};

// The marks whose magic's first bit is in [from, to), in order, into
// `marks` (at most `room` of them); the magic's 48 bits must lie within
// `data` (its `size` bytes), and may reach past `to`, so that ranges side
// by side find each mark once.  Returns how many were written: when that
// is `room`, more may follow; call again from marks[room - 1].bit + 1.
size_t find_bzip2_marks(const unsigned char* data, size_t size, uint64_t from, uint64_t to, Bzip2Mark* marks,
                        size_t room);

// The level (1 to 9) of the stream header "BZh1".."BZh9" at byte `at`,
// or 0 when there is none.
int bzip2_stream_level(const unsigned char* data, size_t size, size_t at);

// The 32 bits that follow the mark at `mark`: a block's CRC after its
// magic, the stream's combined CRC after its end mark.  Bits past `size`
// read as zero.
uint32_t bzip2_crc_after(const unsigned char* data, size_t size, uint64_t mark);

// The byte after a stream whose end mark is at `end_mark`: its combined
// CRC and padding passed; where the next stream may begin.
constexpr uint64_t bzip2_stream_end(uint64_t end_mark) { return (end_mark + kBzip2MagicBits + 32 + 7) / 8; }

// The stream's combined CRC with a block's CRC added, as the encoder makes
// it: start from 0, add each block in order.
constexpr uint32_t combine_bzip2_crc(uint32_t combined, uint32_t block_crc) {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

// The most one block can decode to: its at most level * 100000 bytes of
// run-length codes, where 5 bytes (4 alike and a count up to 251) stand
// for 255.
constexpr size_t bzip2_block_output_bound(int level) { return size_t(level) * 100000 / 5 * 255 + 4; }

// What decoding a block uses, kept from block to block by its caller (a
// worker): our decoder's tables, the one-block stream built for libbz2,
// and the block's output.
struct Bzip2BlockBuffers {
  Bzip2DecodeBuffers fast;
  UnitBuffer stream;
  UnitBuffer output;
};

struct Bzip2BlockResult {
  enum Status {
    kClean,     // one whole block, its CRC right, ending exactly at `end`
    kNotBlock,  // not one block from start to end: a false start or end, or damage
    kNoMemory,  // nothing is known of the block
  };
  Status status;
  uint32_t crc;       // the CRC stored after the block's magic (checked when kClean)
  const char* error;  // why not kClean; null when kClean
};

// Decodes alone the block whose magic is at bit `start` of `data` and
// which ends at bit `end` (the next candidate mark), in a stream of
// `level`, into buffers.output (its size the bytes decoded; whole only
// when kClean).  Our own decoder (bzip2_decode.h) tries first; what it
// declines, libbz2 decodes and judges.  libbz2 is given "BZh<level>", the
// bits [start, end), an end mark and the block's own CRC as the combined
// one: it ends cleanly only when the block's data decode, its CRC
// matches, and the end mark is read right after the block's last bit and
// is the last thing in the stream, i.e. the block ends exactly at `end`.
// A block that ends sooner leaves libbz2 reading the file's bits after it
// as a magic (a data error), or a second block whose CRC the combined one
// does not match; one that ends later reads the end mark as its own data
// and fails or runs out.  A range of 2 GiB or more is not a block.  Safe
// to call from several threads at once, each with its own buffers.
Bzip2BlockResult decode_bzip2_block(const unsigned char* data, size_t size, uint64_t start, uint64_t end, int level,
                                    Bzip2BlockBuffers& buffers);

// The same, by libbz2 alone: what decode_bzip2_block does where our
// decoder declines, and what the tests hold our decoder to.
Bzip2BlockResult decode_bzip2_block_by_libbz2(const unsigned char* data, size_t size, uint64_t start, uint64_t end,
                                              int level, Bzip2BlockBuffers& buffers);

}  // namespace disc

#endif
