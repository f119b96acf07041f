// A large member handed from ISA-L's engine to the parallel decoder, where
// that pays, and what the threads give back: their output, the member's
// end, or where ISA-L's engine takes the member back (resume_in_order).
#include "gzip/gzip_stream_state.h"

#include <cstdlib>

#include "deflate/block_finder.h"
#include "index/window_pack.h"

namespace disc {

void GzipStream::State::end_parallel() {
  if (!parallel) return;
  piece_lent = false;
  if (parallel->lent_out()) {
    parallel->retire();
    retired = std::move(parallel);
  }
  parallel.reset();
  policy.phase_ended();
}

// At the start of a fill, where the rest of the member is large enough
// and the policy says it pays: decoding goes on in parallel, from the
// decoder's state as it stands.
bool GzipStream::State::may_go_parallel(off_t next_byte) const {
  return threads >= kMinParallelThreads && !parallel_off &&
         file_size - next_byte >= static_cast<off_t>(parallel_threshold());
}

// Whether the member's bytes decoded in order so far hold a place where a
// block may begin.  A member written as one block (as a writer may at its
// fastest level) holds none, and threads would find nowhere to cut it:
// looked at once, over the last kCutProbe bytes, before any thread starts
// (with fewer decoded, nothing is concluded).
bool GzipStream::State::can_be_cut(off_t next_byte) const {
  if (next_byte - deflate_start < static_cast<off_t>(kCutProbe)) return true;
  unsigned char* probe = static_cast<unsigned char*>(std::malloc(kCutProbe));
  if (!probe) return true;
  const bool read = pread_fully(fd, probe, kCutProbe, next_byte - static_cast<off_t>(kCutProbe)) ==
                    static_cast<ssize_t>(kCutProbe);
  const bool found = read && find_block_start(probe, kCutProbe, 0, kCutProbe * 8) < kCutProbe * 8;
  std::free(probe);
  return found || !read;
}

bool GzipStream::State::start_parallel() {
  const off_t next_byte = file_pos - static_cast<off_t>(avail_in);
  if (retired || !may_go_parallel(next_byte)) return false;
  const int workers = policy.threads_to_start(fills);
  if (!workers) return false;
  if (!cut_looked_at) {
    cut_looked_at = true;
    if (!can_be_cut(next_byte)) {
      parallel_off = true;
      return false;
    }
  }
  Handover from;
  from.state = &inflate;
  from.next_byte = next_byte;
  from.deflate_start = deflate_start;
  from.total = static_cast<uint64_t>(fills) * kOutSize;
  from.crc = fills ? inflate.crc : 0;
  from.window = recent.data();
  from.window_size = recent.size();
  if (index) {
    from.starts = index->starts_after(deflate_start, next_byte);
    from.unpack = unpack_window;
    from.boundaries = index.get();
  }
  parallel = ParallelInflate::start(fd, from, file_size, workers, kOutSize);
  if (!parallel) {
    parallel_off = true;
    return false;
  }
  policy.phase_started();
  handed_at = next_byte;
  stop_asked = false;
  go(How::kParallel);
  next_in = in;
  avail_in = 0;
  eof = false;
  return true;
}

bool GzipStream::State::fetch_parallel() {
  if (!stop_asked && !policy.keep_parallel(fills)) {
    parallel->stop();
    stop_asked = true;
  }
  const ParallelInflate::Piece piece = parallel->next();
  switch (piece.kind) {
    case ParallelInflate::Kind::kData:
      policy.decoded_by_one_thread(piece.unit_bytes, piece.unit_ns);
      next_out = piece.data;
      have = piece.size;
      piece_lent = piece.lent;
      fills += static_cast<unsigned>((piece.size + kOutSize - 1) / kOutSize);
      return true;
    case ParallelInflate::Kind::kEnd:
      if (index) index->member_end(piece.end, piece.total, piece.crc);
      end_parallel();
      // After the member, reading goes on as after any other.  More
      // members after it are read in order.
      if (piece.end < file_size) parallel_off = true;
      have = 0;
      go(How::kLook);
      return seek_input(piece.end);
    case ParallelInflate::Kind::kInOrder:
      break;
  }
  return resume_in_order(piece);
}

}  // namespace disc
