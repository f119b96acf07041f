// ISA-L's engine in the gzip reading loop: the member's header and trailer
// are checked here, with zlib's messages (gzip_member.cpp), and ISA-L
// decodes the raw deflate data between them, a 256 KiB fill at a time, as
// zlib's gz_decomp does.
//
// zlib's verdict on a damaged member depends on which output-buffer fill
// its inflate finds the fault in, and its reasons are finer than ISA-L's
// error codes.  So on any fault in a member (never on intact data) the
// member is decoded again with zlib's inflate (engine_switch.cpp).
#include "gzip/gzip_stream_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "deflate/isal_start.h"
#include "io/page_cache.h"

namespace disc {

namespace {

// Input given ISA-L at a time while a checkpoint of the index is due:
// shorter than a dynamic block's header, so that a step ends inside the
// next header read, where the decoder stands between two blocks.
constexpr size_t kBoundaryStep = 64;

const char* deflate_error(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK: return "invalid block type";
    case ISAL_INVALID_SYMBOL: return "invalid literal/length code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "compressed data error";
  }
}

}  // namespace

void GzipStream::State::start_member() {
  stage = Stage::kHeader;
  framing = MemberFraming{};
}

auto GzipStream::State::read_framing(bool trailer) -> Step {
  const unsigned char* next = next_in;
  const MemberFraming::Result result = trailer ? framing.read_trailer(&next, &avail_in, inflate.crc, inflate.total_out)
                                               : framing.read_header(&next, &avail_in);
  next_in += next - next_in;
  if (result == MemberFraming::kFault) {
    set_error(Z_DATA_ERROR, framing.fault());
    return kError;
  }
  return result == MemberFraming::kDone ? kMemberEnd : kMore;
}

auto GzipStream::State::read_body(unsigned char** out_next, size_t* out_avail) -> Step {
  const bool seeking = index && index->wants_boundary(next_byte(), member_out(*out_next));
  const size_t given = seeking ? std::min(avail_in, kBoundaryStep) : avail_in;
  inflate.next_in = next_in;
  inflate.avail_in = static_cast<uint32_t>(given);
  inflate.next_out = *out_next;
  inflate.avail_out = static_cast<uint32_t>(*out_avail);
  const int code = isal_inflate(&inflate);
  const size_t produced = static_cast<size_t>(inflate.next_out - *out_next);
  const size_t used = given - inflate.avail_in;
  const bool progress = used != 0 || produced != 0;
  next_in = inflate.next_in;
  avail_in -= used;
  *out_next += produced;
  *out_avail -= produced;
  if (code < 0) {
    set_error(Z_DATA_ERROR, deflate_error(code));
    return kError;
  }
  if (inflate.block_state != ISAL_BLOCK_FINISH) {
    if (seeking) note_boundary(*out_next);
    if (progress || avail_in == 0 || *out_avail == 0) return kMore;
    set_error(Z_STREAM_ERROR, "internal error: inflate stream corrupt");
    return kError;
  }
  if (inflate.tmp_in_size != 0) {  // input held where it cannot be given back
    set_error(Z_STREAM_ERROR, "internal error: inflate stream corrupt");
    return kError;
  }
  // Whole bytes that the decoder read past the end of the deflate data
  // are the first bytes of the trailer.
  framing.take_trailer_bytes(inflate.read_in >> (inflate.read_in_length % 8),
                             static_cast<unsigned>(inflate.read_in_length) / 8);
  return kMemberEnd;
}

// Between two blocks, ISA-L holds the next header's first bytes (those
// it was given of it, in tmp_in_buffer) and the bits before them (read_in):
// the block begins that many bits before the input's next byte.
void GzipStream::State::note_boundary(const unsigned char* out_next) {
  const bool between = inflate.block_state == ISAL_BLOCK_HDR ||
                       (inflate.block_state == ISAL_BLOCK_NEW_HDR && inflate.tmp_in_size == 0);
  if (!between) return;
  const uint64_t bit = static_cast<uint64_t>(next_byte()) * 8 - static_cast<uint64_t>(inflate.tmp_in_size) * 8 -
                       static_cast<uint64_t>(inflate.read_in_length);
  index->boundary(bit, member_out(out_next), fill_start, static_cast<size_t>(out_next - fill_start));
}

auto GzipStream::State::step(unsigned char** out_next, size_t* out_avail) -> Step {
  for (;;) {
    Step result = kMore;
    switch (stage) {
      case Stage::kHeader:
        result = read_framing(false);
        if (result == kMemberEnd) {
          isal_begin(&inflate, ISAL_GZIP_NO_HDR, nullptr, 0);  // raw deflate, CRC-32 of the output kept
          stage = Stage::kBody;
          deflate_start = file_pos - static_cast<off_t>(avail_in);
          recent.clear();
          if (index) index->member_begins(deflate_start);
          new_member_policy();
          if (start_parallel()) return kParallelStart;
          continue;
        }
        return result;
      case Stage::kBody:
        result = read_body(out_next, out_avail);
        if (result == kMemberEnd) {
          stage = Stage::kTrailer;
          continue;
        }
        return result;
      case Stage::kTrailer:
        result = read_framing(true);
        if (result == kMemberEnd && index && index->building()) index->member_end(next_byte(), member_out(*out_next), inflate.crc);
        return result;
    }
  }
}

bool GzipStream::State::run_isal(unsigned char** out_next, size_t* out_avail, Step* result) {
  *result = kMore;
  do {
    if (avail_in == 0 && !fill()) return false;
    const size_t avail_before = *out_avail;
    if (avail_in == 0 && stage != Stage::kBody) {
      set_error(Z_BUF_ERROR, "unexpected end of file");
      *result = kError;
      return true;
    }
    // At the end of the file the decoder may still hold input it read
    // ahead; the data ends early only when it can make no more of it.
    *result = step(out_next, out_avail);
    if (*result == kError || *result == kParallelStart) return true;
    if (avail_in == 0 && eof && *result == kMore && *out_avail == avail_before) {
      set_error(Z_BUF_ERROR, "unexpected end of file");
      *result = kError;
      return true;
    }
  } while (*out_avail && *result != kMemberEnd);
  return true;
}

bool GzipStream::State::decode(unsigned char* into) {
  fill_crc = fills ? inflate.crc : 0;
  fill_start = into;
  unsigned char* out_next = into;
  size_t out_avail = kOutSize;
  Step result = kMore;
  if (!resumed && stage == Stage::kBody && start_parallel()) {
    next_out = into;
    have = 0;
    return true;
  }
  if (resumed) {  // where the parallel decoder stopped
    resumed = false;
    fill_crc = resume_crc;
    while (resume_skip) {  // output it gave out already, decoded again
      unsigned char* skip_next = out;
      size_t skip_avail = static_cast<size_t>(std::min<uint64_t>(resume_skip, kOutSize));
      const size_t before = skip_avail;
      if (!run_isal(&skip_next, &skip_avail, &result)) return false;
      resume_skip -= before - skip_avail;
      note_output(out, before - skip_avail);
      if (result == kMemberEnd && resume_skip) {  // shorter than it was: the file changed
        set_error(Z_BUF_ERROR, "unexpected end of file");
        result = kError;
      }
      if (result == kError) {
        have = 0;
        return read_again_with_zlib();
      }
    }
    if (result == kMemberEnd) {  // it ended, trailer checked, where the output given out did
      next_out = into;
      have = 0;
      go(How::kLook);
      return true;
    }
    if (into != out) std::memcpy(into, out, resume_held);
    out_next += resume_held;
    out_avail -= resume_held;
  }
  if (!run_isal(&out_next, &out_avail, &result)) return false;
  next_out = into;
  if (result == kParallelStart) {
    have = 0;
    return true;
  }
  note_output(into, static_cast<size_t>(out_next - into));
  if (index) index->output(into, static_cast<size_t>(out_next - into));
  have = err == Z_OK || err == Z_BUF_ERROR ? static_cast<size_t>(out_next - into) : 0;
  if (result == kError) {
    if (index) index->give_up();
    return read_again_with_zlib();
  }
  ++fills;
  if (result == kMemberEnd) go(How::kLook);
  return true;
}

// ISA-L decodes on in order from the block boundary the parallel decoder
// proved last, with the output's last 32 KiB as its window, or from its
// own state where it handed the member over.  Stopped as asked, the
// member may go to the threads again later.
bool GzipStream::State::resume_in_order(const ParallelInflate::Piece& piece) {
  parallel_off = !piece.asked;
  resumed = true;
  resume_crc = piece.given_crc;
  resume_held = piece.size;
  std::memcpy(out, piece.data, piece.size);
  resume_skip = piece.given > piece.total ? piece.given - piece.total : 0;
  fills = static_cast<unsigned>(piece.given / kOutSize);
  // Output given out already is decoded again apart from the fills, where
  // the index's windows are not kept: no index then.
  if (index && resume_skip) index->give_up();
  if (index) index->resumed(piece.window, piece.window_size - std::min(piece.window_size, resume_held));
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
  recent.clear();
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

void GzipStream::State::new_member_policy() {
  const bool large = may_go_parallel(deflate_start);
  cut_looked_at = false;
  const off_t probe = std::min<off_t>(file_size - deflate_start, kInputWindow);
  const double cached = large ? cached_share(fd, deflate_start, probe) : -1;
  policy.new_member(large, cached >= 0 && cached < 0.5, large && index && index->splits(deflate_start));
}

void GzipStream::State::note_output(const unsigned char* data, size_t size) {
  if (threads >= kMinParallelThreads && !parallel_off) recent.append(data, size);
}

bool GzipStream::State::seek_input(off_t offset) {
  if (const int error = seek(offset)) {
    set_errno_error(error);
    return false;
  }
  return true;
}

}  // namespace disc
