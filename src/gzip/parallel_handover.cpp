// A large member handed from ISA-L's engine to the parallel decoder, where
// that pays, and what the threads give back: their output, the member's
// end, or where ISA-L's engine takes the member back (resume_in_order).
#include "gzip/gzip_stream_state.h"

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

bool GzipStream::State::start_parallel() {
  const off_t next_byte = file_pos - static_cast<off_t>(avail_in);
  if (retired || !may_go_parallel(next_byte)) return false;
  const int workers = policy.threads_to_start(fills);
  if (!workers) return false;
  Handover from;
  from.state = &inflate;
  from.next_byte = next_byte;
  from.deflate_start = deflate_start;
  from.total = static_cast<uint64_t>(fills) * kOutSize;
  from.crc = fills ? inflate.crc : 0;
  from.window = recent.data();
  from.window_size = recent.size();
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
      next_out = piece.data;
      have = piece.size;
      piece_lent = piece.lent;
      fills += static_cast<unsigned>((piece.size + kOutSize - 1) / kOutSize);
      return true;
    case ParallelInflate::Kind::kEnd:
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
