// A raw deflate decoder for data whose 32 KiB window is not known: it
// writes 16-bit symbols, each either an output byte or a marker that
// names the window byte a copy took, so that a chunk is decoded once and
// its window bytes are put in later, once the window is known.
//
// Symbols: a value below 256 is that byte; a value m from 32768 up is the
// window byte at offset m - 32768 of the 32 KiB before the start (offset
// 32767 the byte just before it).  Nothing else occurs.
//
// Every block header is checked as zlib's inflate checks it (over-
// subscribed and incomplete codes rejected, an incomplete distance code
// allowed only as a single code of one bit, or none; the same messages),
// so that decoding begun where no block begins fails early.
#ifndef DISC_PARALLEL_MARKER_INFLATE_H
#define DISC_PARALLEL_MARKER_INFLATE_H

#include <cstddef>
#include <cstdint>

#include "base/tuning.h"

namespace disc {

constexpr uint16_t kMarkerBase = 32768;  // the first marker: window offset 0

// One decoding, from begin() on: about 11 KiB, its code tables held
// inside; one per thread (the fixed code's tables, made once, are shared
// read-only).  Nothing is allocated.
class MarkerInflate {
 public:
  enum class Status {
    kStopped,     // a block ended at or after the bit asked for (or, if asked,
                  // with marker-free output before it): at a block boundary
    kFinalBlock,  // the final block ended
    kOutputFull,  // less than a longest copy's room is left in the output
    kNeedInput,   // the input is used up (it may go on: set_input)
    kError,       // the data cannot be decoded: error() and message() say why
  };
  enum class Error {
    kNone,
    kBlockType,          // "invalid block type"
    kStoredLengths,      // "invalid stored block lengths"
    kTooManySymbols,     // "too many length or distance symbols"
    kCodeLengthsSet,     // "invalid code lengths set"
    kBitLengthRepeat,    // "invalid bit length repeat"
    kNoEndOfBlock,       // "invalid code -- missing end-of-block"
    kLiteralLengthsSet,  // "invalid literal/lengths set"
    kDistancesSet,       // "invalid distances set"
    kLiteralLengthCode,  // "invalid literal/length code"
    kDistanceCode,       // "invalid distance code"
    kTruncated,          // "unexpected end of input": the input was said to be complete
    kStopped,            // "decoding has ended": decode() after the final block or an error
  };
  // Where decode() should stop early, at a block boundary (block_end_bit
  // 0: at every block end).
  struct Stop {
    uint64_t block_end_bit = UINT64_MAX;  // at the first block end at or after this bit
    bool clean_window = false;            // at the first block end with kWindowSize
                                          // symbols without markers before it
  };

  MarkerInflate() = default;
  MarkerInflate(const MarkerInflate&) = delete;
  MarkerInflate& operator=(const MarkerInflate&) = delete;

  // Begins at bit `bit` of the stream, where a block header is expected,
  // with the window unknown.  Input and output are set afterwards.
  void begin(uint64_t bit);
  // The input: `data` holds `size` bytes of the stream from its byte
  // `first_byte`, which must cover bit(); `complete`: the stream ends
  // after them (running past the end is then kTruncated, not kNeedInput).
  // May be called again between decode() calls, with the input moved on.
  // Where the input is not complete, decoding waits for more (kNeedInput)
  // before a block header with less than kHeaderAhead bytes left, and
  // before a symbol with less than 6.
  static constexpr size_t kHeaderAhead = 563;  // the longest dynamic header
  void set_input(const unsigned char* data, size_t size, uint64_t first_byte, bool complete);
  // The output: `out` has room for `capacity` symbols, and its first
  // `history` are the last symbols decoded (at least the last
  // min(total(), kWindowSize) of them: copies reach back that far).
  // Decoding goes on at out[history].
  void set_output(uint16_t* out, size_t capacity, size_t history);

  // Decodes until a stop (see Status); a block header is read in whole
  // or not at all, so every stop but kError is at a symbol's edge, and
  // decode() may be called again after any of them but kFinalBlock.
  Status decode(const Stop& stop);

  uint64_t bit() const { return bit_; }  // the next bit to decode
  uint64_t total() const { return total_; }  // symbols written since begin()
  size_t out_size() const { return pos_; }   // ... up to here in the output
  bool final_block() const { return final_; }  // the final block has begun (or ended)
  bool at_block_boundary() const { return mode_ == Mode::kHeader || mode_ == Mode::kDone; }
  // The end of the last block that ended: its bit, and total() there
  // (UINT64_MAX, 0: none yet).
  uint64_t block_end_bit() const { return block_end_bit_; }
  uint64_t block_end_total() const { return block_end_total_; }
  // The symbol count after the last marker written (0: none): from
  // marker_end() + kWindowSize on, the window before is marker-free.
  uint64_t marker_end() const { return marker_end_; }
  bool window_clean() const { return total_ - marker_end_ >= kWindowSize; }

  Error error() const { return error_; }
  const char* message() const;  // "" when no error

  // Table sizes for codes of up to 15 bits, the most that zlib's
  // examples/enough.c finds for these first-level widths.
  static constexpr unsigned kLiteralBits = 11, kDistanceBits = 8, kCodeLengthBits = 7;
  static constexpr size_t kLiteralTable = 2342, kDistanceTable = 402;

 private:
  // Where in the deflate data decoding stands:
  //
  //            BTYPE 00                        LEN bytes copied
  //   kHeader ----------> kStored ------------------------------> kHeader
  //      |     BTYPE 01, 10                    end of block         ^
  //      +--------------> kHuffman ---------------------------------+
  //      |                    | end of the final block (BFINAL 1)
  //      | (a stored block    v
  //      |  with BFINAL 1) kDone
  //      +------------------> ^
  //
  // A fault (fail) leaves the mode as it was; decode() then only reports it.
  enum class Mode { kHeader, kHuffman, kStored, kDone };
  static constexpr Status kGoOn = static_cast<Status>(-1);  // internal: no stop yet
  Status fail(Error e);
  Status truncated_or(Error e, unsigned bits_needed);
  Status read_header();
  Status read_dynamic_header();
  Status decode_huffman(const Stop& stop);
  Status decode_huffman_slow();
  Status decode_stored();
  Status block_ended(const Stop& stop);
  void copy_with_markers(size_t dist, size_t length);
  void note_markers();
  void refill();
  unsigned take(unsigned n);
  uint64_t position() const;
  uint64_t end_position() const { return (first_byte_ + size_) * 8; }
  bool overran() const { return position() > end_position(); }

  // The input: bits before bit_ are used; bits are read through a 64-bit
  // buffer that decode() fills from in_ and gives back when it returns.
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  uint64_t first_byte_ = 0;
  bool complete_ = false;
  const unsigned char* in_ = nullptr;  // the next byte to load
  uint64_t pad_ = 0;                   // zero bytes loaded past the end
  uint64_t bitbuf_ = 0;
  unsigned bitsleft_ = 0;

  // The output.
  uint16_t* out_ = nullptr;
  size_t capacity_ = 0;
  size_t pos_ = 0;        // the next symbol's place in out_
  uint64_t origin_ = 0;   // total() at out_[0]

  uint64_t bit_ = 0;
  uint64_t total_ = 0;
  // marker_end(), as it stands after out_[noted_]; after it, the output
  // may hold markers only if may_have_marked_ (a copy took from the
  // window or from before marker_end_).  decode() brings it up as it
  // returns, and at a block end that may give a clean window.
  uint64_t marker_end_ = 0;
  size_t noted_ = 0;
  bool may_have_marked_ = false;
  uint64_t block_end_bit_ = UINT64_MAX;
  uint64_t block_end_total_ = 0;
  Mode mode_ = Mode::kHeader;
  bool final_ = false;          // the current block is the final one
  uint32_t stored_left_ = 0;    // kStored: bytes of the block still to copy
  Error error_ = Error::kNone;
  // kHuffman: the block's codes, as tables of entries (see the .cpp):
  // these, or the fixed code's.
  const uint32_t* literal_ = nullptr;
  const uint32_t* distance_ = nullptr;
  uint32_t literal_table_[kLiteralTable];
  uint32_t distance_table_[kDistanceTable];
};

// The bytes that `count` symbols stand for, the window before their start
// being the `window_size` bytes at `window` (at most kWindowSize, the
// last one just before the start), into `out` (which may be the symbols'
// own memory).  False if a marker names a byte before the window.
bool replace_markers(const uint16_t* symbols, size_t count, const unsigned char* window, size_t window_size,
                     unsigned char* out);

}  // namespace disc

#endif
