// A gzip file's window index, for the reading loop: kept as a member is
// decoded, in order by ISA-L's engine or on the threads (their chunks'
// starts, told in order), and saved once the whole file was read clean,
// or, where the index directory holds one valid for the file, given to
// the parallel decoder as the places its chunks begin at.
#ifndef DISC_GZIP_INDEX_KEEPER_H
#define DISC_GZIP_INDEX_KEEPER_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deflate/window.h"
#include "gzip/parallel/parallel_inflate.h"
#include "index/index_builder.h"
#include "index/window_index.h"
#include "io/reader.h"

namespace disc {

class IndexKeeper final : public ChunkBoundaries {
 public:
  // For the file open as `fd`, named `path` (its absolute form), with
  // indexes kept in `dir`: the index there, when one is valid for the file,
  // else a builder of checkpoints `step` compressed bytes apart.  Null
  // when the file's identity cannot be had.
  static std::unique_ptr<IndexKeeper> open(const std::string& dir, const std::string& path, int fd, uint64_t step);

  // Building.  Every call after the builder failed does nothing.
  bool building() const { return builder_.has_value() && !builder_->failed(); }
  // The file's `size` bytes at `offset` were read.  Bytes given before are
  // skipped; those between the last given and `offset` (the threads read
  // them, and told no CRC-32 of them) are read here again, from the page
  // cache as a rule.
  void input(off_t offset, const unsigned char* data, size_t size);
  // A member's deflate data begins at file offset `deflate_start`.
  void member_begins(off_t deflate_start);
  // Whether a checkpoint is wanted once a block boundary is reached at or
  // after the byte `next_byte`, after `member_out` bytes of output at
  // least: decoding is then to go in small steps.
  bool wants_boundary(off_t next_byte, uint64_t member_out) const;
  // A block begins at `bit`, after `member_out` bytes of the member's
  // output, of which the last `fresh_size` are at `fresh` (the rest are
  // those given to output()).
  void boundary(uint64_t bit, uint64_t member_out, const unsigned char* fresh, size_t fresh_size);
  // The threads' chunks: a block at `bit`, after `member_out` bytes of
  // output whose last min(kWindowSize, member_out) are `window`.
  bool wants(uint64_t bit, uint64_t member_out) const override { return building() && builder_->due(bit, member_out); }
  void chunk_begins(uint64_t bit, uint64_t member_out, const unsigned char* window, size_t window_size) override;
  // The threads' chunks' bytes, by their CRC-32s: not read here again.
  bool wants_bytes() const override { return building(); }
  void chunk_bytes(off_t begin, off_t end, uint32_t crc) override;
  // Decoding in order takes the member back from the threads: the output
  // before the fill it resumes in ends with the `size` bytes at `before`.
  void resumed(const unsigned char* before, size_t size) {
    window_.clear();
    window_.append(before, size);
  }
  // `size` more bytes of the member's output, before any boundary after.
  void output(const unsigned char* data, size_t size) {
    if (building()) window_.append(data, size);
  }
  // The member ended at `end` (one past its trailer, checked) with
  // `output_size` bytes of output whose CRC-32 is `crc`.
  void member_end(off_t end, uint64_t output_size, uint32_t crc);
  // No index from this reading: a fault, or a member not read in order.
  void give_up();
  // The file was read to its end with no fault: the index is saved when
  // the file `fd` is still what it was when opened.  Once only.
  void file_read_whole(int fd);

  // Using.  Whether the index lists places inside the member whose
  // deflate data begins at `deflate_start`: it splits from its start.
  bool splits(off_t deflate_start) const;
  // The places in the member whose deflate data begins at
  // `deflate_start`, after the byte `next_byte`: none without an index.
  std::vector<ChunkStart> starts_after(off_t deflate_start, off_t next_byte);

  // Whether checkpoints were given out, and whether an index was saved
  // (read from another thread once the file's reading has ended).
  IndexUse use() const { return {used_.load(std::memory_order_relaxed), saved_.load(std::memory_order_relaxed)}; }

 private:
  IndexKeeper() = default;
  // The index's member whose deflate data begins at `deflate_start`, if any.
  const IndexMember* member_at(off_t deflate_start) const;
  // The file's bytes up to `offset` given to the builder, read here where
  // the reading loop did not.
  bool catch_up(off_t offset);

  std::string dir_;
  int fd_ = -1;
  std::unique_ptr<unsigned char[]> reread_;  // catch_up's buffer, kGzInputSize bytes
  FileIdentity identity_;
  std::optional<IndexBuilder> builder_;  // building: no valid index was there
  std::shared_ptr<const WindowIndex> index_;  // using (the places given out share it)
  off_t next_input_ = 0;  // the file offset the next input must begin at
  Window window_;         // the member's output before the fill being decoded
  std::atomic<bool> used_{false};   // starts_after gave checkpoints
  std::atomic<bool> saved_{false};  // file_read_whole saved the index
};

}  // namespace disc

#endif
