// A large member handed from ISA-L's engine to the parallel decoder, where
// that pays, and back to decoding in order where the threads stop.
#include "gzip/gzip_stream_state.h"

#include <cerrno>
#include <cstring>

#include "deflate/isal_start.h"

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
  from.window = recent;
  from.window_size = recent_size;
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
  // ISA-L decodes on in order from the block boundary the parallel
  // decoder proved last, with the output's last 32 KiB as its window, or
  // from its own state where it handed the member over.  Stopped as
  // asked, the member may go to the threads again later.
  parallel_off = !piece.asked;
  resumed = true;
  resume_crc = piece.given_crc;
  resume_held = piece.size;
  std::memcpy(out, piece.data, piece.size);
  resume_skip = piece.given > piece.total ? piece.given - piece.total : 0;
  fills = static_cast<unsigned>(piece.given / kOutSize);
  stage = Stage::kBody;
  go(How::kGzip);
  have = 0;
  if (piece.at_handover) {
    end_parallel();
    return seek_input(handed_at);
  }
  isal_begin(&inflate, ISAL_GZIP_NO_HDR, piece.window, piece.window_size);
  inflate.crc = piece.crc;
  inflate.total_out = static_cast<uint32_t>(piece.total);
  recent_size = 0;
  note_output(piece.window, piece.window_size);
  end_parallel();
  const off_t byte = static_cast<off_t>(piece.bit / 8);
  const unsigned shift = piece.bit & 7;
  if (!shift) return seek_input(byte);
  unsigned char first = 0;
  const ssize_t n = pread_fully(fd, &first, 1, byte);
  if (n != 1) {
    if (n < 0) set_errno_error(errno);
    else set_error(Z_BUF_ERROR, "unexpected end of file");
    return false;
  }
  isal_take_first_bits(&inflate, piece.bit, first);
  return seek_input(first_byte(piece.bit));
}

}  // namespace disc
