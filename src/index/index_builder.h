// A window index built as a reader decodes a gzip file once, in order.
#ifndef DISC_INDEX_INDEX_BUILDER_H
#define DISC_INDEX_INDEX_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/tuning.h"
#include "index/index_error.h"
#include "index/window_index.h"

namespace disc {

// How a member ended: its trailer, and what the decoder found.
struct MemberEnd {
  uint32_t trailer_crc = 0;
  uint32_t trailer_isize = 0;
  uint32_t output_crc = 0;   // the CRC-32 of the member's output as decoded
  uint64_t output_size = 0;  // the member's output as decoded
  uint64_t end = 0;          // the file offset one past the trailer
};

// Fed as the reader goes: the file's bytes in order from its first
// (input), and for each member, in order, its checkpoints and its end.
// The first checkpoint after the file's start or a member's end begins
// the next member, which starts where the last one ended (the first at 0),
// and must be at the member's deflate data (member_out 0).
//
// An index comes only from a file read whole and clean: finish() gives
// none when a member was not read to its end, when a trailer did not match
// the output, or when any call broke the order above; the first such call
// fails the builder, and the rest are then ignored.
//
// The bytes given are not held: their CRC-32 is taken as they come, and
// where a span begins or ends inside the bytes of one input() call, that
// call's bytes before the place are read again (`read_back`), from the
// page cache as a rule.
class IndexBuilder {
 public:
  // Reads the file's `size` bytes at `offset` into `to` again: true when
  // it had them all.
  using ReadBack = std::function<bool(uint64_t offset, unsigned char* to, size_t size)>;
  // `identity`: the file's as it was opened; `step`: compressed bytes
  // between checkpoints, or `output_step` of output; `read_back`: the
  // file's bytes given before.
  IndexBuilder(const FileIdentity& identity, uint64_t step, ReadBack read_back,
               uint64_t output_step = kIndexOutputStep);

  // Whether the reader, at a block boundary at `bit` after `member_out`
  // bytes of the member's output, should give a checkpoint there: at a
  // member's first block, and `step` bytes or `output_step` of output
  // after the last.
  bool due(uint64_t bit, uint64_t member_out) const;

  // The file's next `size` bytes.
  void input(const unsigned char* data, size_t size);
  // The file's next `size` bytes, by their CRC-32 alone (taken by whoever
  // had them): places inside them are read back.
  void input_crc(size_t size, uint32_t crc);

  // A deflate block begins at `bit`, with `member_out` bytes of the
  // member's output before it, whose last min(32 KiB, member_out) are
  // `window` (`window_size` bytes).  The bytes up to the one that holds
  // `bit` - 1 must have been given to input().
  void checkpoint(uint64_t bit, uint64_t member_out, const unsigned char* window, size_t window_size);

  // The open member's trailer was read; its bytes given to input().
  void member_end(const MemberEnd& end);

  bool failed() const { return error_.code != IndexError::Code::kNone; }
  const IndexError& error() const { return error_; }

  // At the clean end of the file: the index, or none (and `error` says why)
  // under the rules above.  The builder is spent after.
  std::optional<WindowIndex> finish(IndexError* error);

 private:
  void fail(std::string why);
  // The CRC-32 of the file's bytes before `offset`, which must lie between
  // the last offset asked for and the bytes given; false otherwise.
  bool crc_before(uint64_t offset, uint32_t* crc);
  // A place in the bytes given, and the CRC-32 of those before it.
  struct Mark {
    uint64_t offset = 0;
    uint32_t crc = 0;
  };
  // Ends the open checkpoint's span at `end`.
  bool close_span(uint64_t end);

  WindowIndex index_;
  uint64_t step_;
  uint64_t output_step_;
  IndexError error_;
  bool member_open_ = false;
  uint64_t member_start_ = 0;  // the open member's, or where the next one begins
  uint64_t file_out_ = 0;      // output of the members ended
  uint32_t span_begin_crc_ = 0;  // the CRC-32 of the bytes before the open span
  ReadBack read_back_;
  std::unique_ptr<unsigned char[]> reread_;  // read_back's buffer, made when first needed
  std::string packing_;      // a window being deflated, before it joins the index's packed bytes
  Mark given_;               // the end of the bytes given
  // Where each input() call's bytes began, from the last offset asked
  // for (the first mark) on: a place asked for is worked out from the
  // last mark before it.
  std::deque<Mark> marks_;
};

}  // namespace disc

#endif
