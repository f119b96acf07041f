// One gzip member's deflate data decoded on several threads, from where
// decoding in order hands it over.
//
// The compressed data is cut into chunks.  Chunk 0 goes on from the
// in-order decoder's state as it was handed over.  For every later chunk a worker looks for the first
// place in it where a block header plausibly stands (block_finder.h) and
// decodes from there without knowing the 32 KiB of output before it, with
// a decoder whose output names, where a byte came from the window, the
// window's position (parallel/marker_inflate.h).  Once a block ends after
// 32 KiB of output without such a byte, no later byte can come from the
// window, and ISA-L goes on.  Once the window is known, its bytes are put
// in, or where that costs more, the chunk is decoded again with it.
//
// A chunk ends at the first place at or after the next chunk's start where
// decoding in order reaches a block boundary.  That is proved with the
// decoder itself: it is given the data up to the place, then a final empty
// stored block; it ends cleanly, having used every bit, exactly when a
// block ended there.  Chunk k+1 is taken only if it began where chunk k was
// proved to end, and its window bytes are then filled in from chunk k's
// output.  Anything else (a false start, damage, a member that ends early,
// a trailer that does not match) stops the parallel decoding at the last
// proved place, from where the caller decodes on in order; so does a
// member whose first chunks after the handover hold no place where a
// block begins (one block: there is nowhere to cut it).  The bytes given
// out are always the bytes that decoding in order gives.
//
// Output is given out in whole fills of kFill bytes counted from the
// member's start, as an in-order reader would deliver them, and the last
// part only once the member's CRC-32 and length have been checked.  Most
// of it is lent where the workers wrote it, so that it is copied once, by
// whoever takes it in the end: the chunk it lies in is kept until it is
// given back.
//
// The compressed file is read once, front to back, as one thread reads it
// (member_input.h); the workers take their bytes from memory.
//
// The work is done in parallel/, one file per job: the member's
// compressed bytes, the planner, the chunk decoder, the window bytes, the
// pool of slots and workers, and the member's reader (member_reader.cpp,
// where this class is).
#ifndef DISC_PARALLEL_INFLATE_H
#define DISC_PARALLEL_INFLATE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/tuning.h"
#include "budget/parallel_policy.h"

struct inflate_state;  // ISA-L's decoder

namespace disc {


// For tests: sizes, normally chosen as the data goes, made small so that
// chunk edges and full output buffers come often; and the rarer paths
// made to happen; and the pace (budget/parallel_policy.h).
struct ParallelSettings : PaceSetting {
  size_t chunk = 0;         // compressed bytes per chunk; 0: adapt to the data
  size_t output = 0;        // output a chunk holds at most; 0: the default
  bool start_late = false;  // a chunk begins at the second place found in it, so
                            // that the chunk before ends elsewhere: it is decoded again
  long in_order_after = 0;  // after this many chunks, decoding goes on in order (0: never)
  size_t piece = 0;         // compressed bytes given to a decoder at a time; 0: the default
  bool slot_reads = false;  // each slot reads the file itself, as where the
                            // member's bytes cannot be held
};
void set_parallel_settings(ParallelSettings settings);
const ParallelSettings& parallel_settings();
// The decoders' buffers, kept for the next member, given back: when the
// list is finished, nothing more is decoded.
void release_spare_buffers();
// The smallest member worth decoding in parallel, in compressed bytes.
size_t parallel_threshold();
// What the parallel decoding did so far, in this process (for tests).
// As numbers, or (Count an atomic) as the counters that count them as the
// decoding goes (gzip/parallel/counts.h).
template <typename Count>
struct ParallelCountsOf {
  Count chained{};        // chunks decoded from a place found in them, joined on
  Count decoded_again{};  // chunks decoded again from where the one before ended
  Count in_order{};       // times decoding went on in order (asked for, or not)
  Count started{};        // times parallel decoding began
  Count stopped{};        // ... and was stopped because it no longer paid
  Count decoded{};        // output the chunks' decoders made, counting every decoding
  Count given_out{};      // ... and the chunks' output given out: decodes per byte
  Count lent{};           // ... of it, lent where it lies rather than copied

  // The same counts, of another type.
  template <typename Other>
  ParallelCountsOf<Other> as() const {
    return {chained, decoded_again, in_order, started, stopped, decoded, given_out, lent};
  }
};
using ParallelCounts = ParallelCountsOf<uint64_t>;
ParallelCounts parallel_counts();

// A place in the member where a block begins, known from an earlier read
// (a window index): chunks begin at such places, with the window given,
// and end exactly at the next one.  Nothing of it is trusted over the
// data: its span's bytes are checked against their CRC-32 before a
// decoder begins there, its window against the output before it once
// that is known, and its end is proved where the next begins.
struct ChunkStart {
  uint64_t bit = 0;         // from the file's first bit
  uint64_t span_begin = 0;  // the file's bytes a decoder begun here reads
  uint64_t span_end = 0;    // ... up to the next place (or the member's end)
  uint32_t span_crc = 0;    // ... and their CRC-32
  uint32_t window_size = 0;   // the output before it a decoder needs
  // ... packed as unpack_window takes it, where the places' giver keeps it
  std::shared_ptr<const char> packed_window;
  uint32_t packed_size = 0;
};
// Unpacks the `packed_size` bytes at `packed` into `out` (kWindowSize
// bytes of room): true only when they give exactly `size` bytes.
using UnpackWindow = bool (*)(const char* packed, size_t packed_size, size_t size, unsigned char* out);

// Told of the proved block boundaries where chunks after the handover
// begin, in order, as their output is taken, on the caller's thread from
// within next() (a window index is kept from them).
class ChunkBoundaries {
 public:
  virtual ~ChunkBoundaries() = default;
  // Whether a place at `bit`, after `member_out` bytes of output, is wanted.
  virtual bool wants(uint64_t bit, uint64_t member_out) const = 0;
  // A block begins at `bit`, after `member_out` bytes of the member's
  // output, whose last min(kWindowSize, member_out) are at `window`.
  virtual void chunk_begins(uint64_t bit, uint64_t member_out, const unsigned char* window, size_t window_size) = 0;
  // Whether the CRC-32s of the chunks' compressed bytes are wanted, and
  // those of the file's bytes [begin, end), a chunk's whole bytes, in order.
  virtual bool wants_bytes() const = 0;
  virtual void chunk_bytes(off_t begin, off_t end, uint32_t crc) = 0;
};

// Where decoding in order hands a member over, at the start of a fill.
struct Handover {
  const inflate_state* state = nullptr;  // the in-order decoder, its input used up to next_byte
  off_t next_byte = 0;          // the next file byte it would be given
  off_t deflate_start = 0;      // the member's first byte of deflate data
  uint64_t total = 0;           // the member's output so far (whole fills)
  uint32_t crc = 0;             // ... its CRC-32
  const unsigned char* window = nullptr;  // ... and its last bytes
  size_t window_size = 0;                 // (at most kWindowSize)
  // The places known in the rest of the member, in order, after
  // next_byte: chunks begin there and at nowhere else (none: they are
  // found as the data goes).
  std::vector<ChunkStart> starts;
  UnpackWindow unpack = nullptr;
  ChunkBoundaries* boundaries = nullptr;  // none: no one is told
};

class ParallelInflate {
 public:
  // The rest of the raw deflate data of the gzip member handed over from
  // `from` (in `fd`, a file of `file_size` bytes), decoded on `threads`
  // workers; output in fills of `fill` bytes, counted from the member's
  // start.  Null when fewer than kMinParallelThreads threads or the
  // memory cannot be had.  The descriptor is read with pread only.
  static std::unique_ptr<ParallelInflate> start(int fd, const Handover& from, off_t file_size, int threads,
                                                size_t fill);
  ~ParallelInflate();  // stops the workers and waits for them
  ParallelInflate(const ParallelInflate&) = delete;
  ParallelInflate& operator=(const ParallelInflate&) = delete;

  enum class Kind {
    kData,      // the next bytes of the member's output
    kEnd,       // the member is complete, its trailer checked
    kInOrder,   // decode on in order from a proved place, or from the handover
  };
  struct Piece {
    Kind kind = Kind::kInOrder;
    const unsigned char* data = nullptr;  // kData: the bytes; kInOrder: the
    size_t size = 0;                      // output decoded but not given out
    bool lent = false;        // kData: the bytes stay until given back
                              // (give_back), whatever is asked meanwhile;
                              // else only until the next call
    uint64_t unit_bytes = 0;  // kData: a chunk begun at a known place, taken
    uint64_t unit_ns = 0;     // since the last piece: its output and the time
                              // its worker's decoder took for it alone
    off_t end = 0;            // kEnd: the offset after the member's trailer
    uint64_t bit = 0;         // kInOrder: the block boundary (a bit offset in the file)
    uint32_t crc = 0;         // ... CRC-32 of the member's output before it (kEnd: all of it)
    uint64_t total = 0;       // ... and that output's length (kEnd: the member's)
    uint64_t given = 0;       // ... the output already given out
    uint32_t given_crc = 0;   // ... and its CRC-32
    const unsigned char* window = nullptr;  // ... the output's last bytes
    size_t window_size = 0;                 // ... (at most kWindowSize)
    bool at_handover = false; // ... the place is where decoding was handed over:
                              // the in-order decoder goes on from its own state
    bool asked = false;       // ... stopped as asked, not for a fault
  };
  // The next piece; the memory of the one before may be reused.  After
  // kEnd or kInOrder, no more.
  Piece next();
  // Decoding in order is to take over at the next proved place: next()
  // gives the chunk being given out to its end, then kInOrder.
  void stop();
  // The caller is done with `size` bytes at `data`, part of a lent piece
  // (in any order, and in parts as it likes).
  void give_back(const unsigned char* data, size_t size);
  // The bytes lent and not given back.
  size_t lent_out() const;
  // After kEnd or kInOrder, while bytes are still lent: the workers are
  // stopped and waited for; the lent bytes stay.
  void retire();

  struct Impl;

 private:
  explicit ParallelInflate(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

}  // namespace disc

#endif
