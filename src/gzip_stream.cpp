// The reading loop mirrors zlib's gzread (look for a header, copy or
// decode into an output buffer, deliver from it), so that the same bytes
// give the same data and the same verdict.  A member is decoded by zlib's
// inflate, header and trailer included, or by ISA-L's: then the gzip
// header and trailer are checked here, with zlib's messages, and ISA-L
// decodes the raw deflate data between them.
//
// With ISA-L, zlib's verdict on a damaged member depends on which output-buffer fill
// its inflate finds the fault in, and its reasons are finer than ISA-L's
// error codes.  So on any fault in a member (never on intact data) the
// member is decoded again with zlib's inflate from its first byte, fill by
// fill with zlib's input and output buffering, up to the fill that ISA-L
// failed in; from there zlib's inflate reads the rest of the member, and
// its verdict and its output are the reader's.
#include "gzip_stream.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "gz_input.h"
#include "gzip_framing.h"
#ifdef DISC_HAVE_ISAL
#include <isa-l/igzip_lib.h>

#include "clock.h"
#include "gzip_member.h"
#include "isal_start.h"
#include "parallel_inflate.h"
#include "parallel/policy.h"
#endif

namespace disc {
namespace {

constexpr size_t kOutSize = 2 * kGzInputSize;  // decoded ahead of the reader

// As zlib: what the data is; kZlib is a member that zlib's inflate reads,
// kGzip one that ISA-L's does, kParallel one decoded on several threads.
enum class How { kLook, kCopy, kGzip, kZlib, kParallel };

#ifdef DISC_HAVE_ISAL
enum class Stage { kHeader, kBody, kTrailer }; // where in a member
enum Step { kError = -1, kMore = 0, kMemberEnd = 1, kParallelStart = 2 };

const char* deflate_error(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK: return "invalid block type";
    case ISAL_INVALID_SYMBOL: return "invalid literal/length code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "compressed data error";
  }
}
#endif

}  // namespace

// The loop's state: its input (GzInput), its output, and each engine's.
struct GzipStream::State : GzInput {
  GzipReader engine = GzipReader::kZlib;  // decodes the members
  int err = Z_OK;             // zlib's code for the error held, Z_OK if none
  const char* msg = nullptr;  // its text
  char errno_text[128];       // room for a system error's text

  unsigned char out[kOutSize];          // decoded (or copied) data not yet delivered
  const unsigned char* next_out = out;  // it starts here (in out, or in the parallel decoder's output)
  size_t have = 0;                      // ... and is this long

  How how = How::kLook;  // what the data is, as far as known
  bool direct = true;    // no gzip member seen yet: data without a header is copied

  // Where the current member began, so that zlib can read it again: the
  // input then was the file's bytes [member_offset, member_file_pos).
  off_t member_offset = 0;
  off_t member_file_pos = 0;
  bool member_eof = false;  // ... and the file had no more
  unsigned fills = 0;       // output-buffer fills of the member completed
  uint32_t fill_crc = 0;    // CRC-32 of the member's output before this fill

  z_stream zlib{};          // zlib's inflate
  bool zlib_ready = false;  // ... set up

#ifdef DISC_HAVE_ISAL
  Stage stage = Stage::kHeader;  // where in the current member

  MemberFraming framing;  // the member's header and trailer
  inflate_state inflate;  // ISA-L's raw deflate decoder

  // Decoding a member on several threads, where that pays.
  int threads = 1;             // decoding threads for a large member; 1: none but the caller's
  off_t file_size = 0;         // the file's size when it was opened
  off_t deflate_start = 0;     // the current member's first byte of deflate data
  bool parallel_off = false;   // not for this file any more: members follow one another, or one was damaged
  std::unique_ptr<ParallelInflate> parallel;  // the member being decoded so
  bool stop_asked = false;     // ... told to hand back to decoding in order
  off_t handed_at = 0;         // ... handed over with the input used up to here
  ParallelPolicy policy;       // when parallel decoding pays
  unsigned char recent[kWindowSize];  // the member's last output decoded in order
  size_t recent_size = 0;             // (kept only where it may be handed over)
  // Where decoding in order took over from it, in the middle of a fill:
  // the fill's first bytes are in out (`resume_held` of them), or output
  // that went out already is decoded again and dropped (`resume_skip`).
  bool resumed = false;
  size_t resume_held = 0;
  uint64_t resume_skip = 0;
  uint32_t resume_crc = 0;     // CRC-32 of the member's output before the fill
#endif

  void set_error(int code, const char* text) {
    err = code;
    msg = text;
    if (code != Z_OK && code != Z_BUF_ERROR) have = 0;  // as zlib: nothing more is delivered
  }

  void set_errno_error(int error) {
    // strerror_r: reading may go on in a thread other than the host's.
    const char* text = strerror_r(error, errno_text, sizeof errno_text);
    if (text != errno_text) std::snprintf(errno_text, sizeof errno_text, "%s", text);
    set_error(Z_ERRNO, errno_text);
  }

  // Tops up the input (zlib's gz_avail).
  bool fill() {
    if (err != Z_OK && err != Z_BUF_ERROR) return false;
    if (const int error = top_up()) {
      set_errno_error(error);
      return false;
    }
    return true;
  }

  // zlib's inflate made ready for a member from its first byte.
  bool begin_zlib() {
    if (zlib_ready ? inflateReset(&zlib) == Z_OK : (zlib_ready = inflateInit2(&zlib, 15 + 16) == Z_OK)) return true;
    set_error(Z_MEM_ERROR, "out of memory");
    return false;
  }

#ifdef DISC_HAVE_ISAL
  void start_member() {
    stage = Stage::kHeader;
    framing = MemberFraming{};
  }
#endif

  // What follows (zlib's gz_look): a member, data to copy, or the end.
  bool look() {
    if (avail_in < 2) {
      if (!fill()) return false;
      if (avail_in == 0) return true;
    }
    if (avail_in > 1 && is_gzip_magic(next_in)) {
      member_offset = next_byte();
      member_file_pos = file_pos;
      member_eof = eof;
      fills = 0;
      direct = false;
#ifdef DISC_HAVE_ISAL
      if (engine == GzipReader::kIsal) {
        start_member();
        how = How::kGzip;
        return true;
      }
#endif
      if (!begin_zlib()) return false;
      how = How::kZlib;
      return true;
    }
    if (!direct) {  // after a member: trailing bytes, ignored
      avail_in = 0;
      eof = true;
      have = 0;
      return true;
    }
    next_out = out;
    std::memcpy(out, next_in, avail_in);
    have = avail_in;
    avail_in = 0;
    how = How::kCopy;
    return true;
  }

#ifdef DISC_HAVE_ISAL
  // The member's framing, from the input: kMemberEnd when it is whole.
  Step read_framing(bool trailer) {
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

  Step read_body(unsigned char** out_next, size_t* out_avail) {
    inflate.next_in = next_in;
    inflate.avail_in = static_cast<uint32_t>(avail_in);
    inflate.next_out = *out_next;
    inflate.avail_out = static_cast<uint32_t>(*out_avail);
    const int code = isal_inflate(&inflate);
    const size_t produced = static_cast<size_t>(inflate.next_out - *out_next);
    const bool progress = inflate.avail_in != avail_in || produced != 0;
    next_in = inflate.next_in;
    avail_in = inflate.avail_in;
    *out_next += produced;
    *out_avail -= produced;
    if (code < 0) {
      set_error(Z_DATA_ERROR, deflate_error(code));
      return kError;
    }
    if (inflate.block_state != ISAL_BLOCK_FINISH) {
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

  // As far through the member as input and output allow.
  Step step(unsigned char** out_next, size_t* out_avail) {
    for (;;) {
      Step result = kMore;
      switch (stage) {
        case Stage::kHeader:
          result = read_framing(false);
          if (result == kMemberEnd) {
            isal_begin(&inflate, ISAL_GZIP_NO_HDR, nullptr, 0);  // raw deflate, CRC-32 of the output kept
            stage = Stage::kBody;
            deflate_start = file_pos - static_cast<off_t>(avail_in);
            recent_size = 0;
            policy.new_member(may_go_parallel(deflate_start));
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
          return read_framing(true);
      }
    }
  }

  // ISA-L decodes into [*out_next, +*out_avail) until that is full, or
  // the member ends (kMemberEnd), a fault is found (kError, held), the
  // member goes to the parallel decoder (kParallelStart), or the file
  // cannot be read (false).
  bool run_isal(unsigned char** out_next, size_t* out_avail, Step* result) {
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

  // Decodes one fill, kOutSize bytes or to the member's end, into `into`:
  // the output buffer, or a caller's memory (zlib's gz_decomp).  On a
  // fault, zlib decides (read_again_with_zlib), into the output buffer.
  bool decode(unsigned char* into) {
    fill_crc = fills ? inflate.crc : 0;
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
        how = How::kLook;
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
    have = err == Z_OK || err == Z_BUF_ERROR ? static_cast<size_t>(out_next - into) : 0;
    if (result == kError) return read_again_with_zlib();
    ++fills;
    if (result == kMemberEnd) how = How::kLook;
    return true;
  }

  // The threads are stopped (waited for), their memory kept for the next.
  void end_parallel() {
    if (!parallel) return;
    parallel.reset();
    policy.phase_ended();
  }

  // The member's last output, as the window of a hand-over.
  void note_output(const unsigned char* data, size_t size) {
    if (threads < kMinParallelThreads || parallel_off) return;
    if (size >= kWindowSize) {
      std::memcpy(recent, data + size - kWindowSize, kWindowSize);
    } else {
      const size_t keep = std::min(recent_size, kWindowSize - size);
      std::memmove(recent, recent + recent_size - keep, keep);
      std::memcpy(recent + keep, data, size);
    }
    recent_size = std::min(kWindowSize, recent_size + size);
  }

  // At the start of a fill, where the rest of the member is large enough
  // and the policy says it pays: decoding goes on in parallel, from the
  // decoder's state as it stands.
  // The rest of the member, from `next_byte`, could go to the threads.
  bool may_go_parallel(off_t next_byte) const {
    return threads >= kMinParallelThreads && !parallel_off &&
           file_size - next_byte >= static_cast<off_t>(parallel_threshold());
  }

  bool start_parallel() {
    const off_t next_byte = file_pos - static_cast<off_t>(avail_in);
    if (!may_go_parallel(next_byte)) return false;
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
    how = How::kParallel;
    next_in = in;
    avail_in = 0;
    eof = false;
    return true;
  }

  bool fetch_parallel() {
    if (!stop_asked && !policy.keep_parallel(fills)) {
      parallel->stop();
      stop_asked = true;
    }
    const ParallelInflate::Piece piece = parallel->next();
    switch (piece.kind) {
      case ParallelInflate::Kind::kData:
        next_out = piece.data;
        have = piece.size;
        fills += static_cast<unsigned>((piece.size + kOutSize - 1) / kOutSize);
        return true;
      case ParallelInflate::Kind::kEnd:
        end_parallel();
        // After the member, reading goes on as after any other.  More
        // members after it are read in order.
        if (piece.end < file_size) parallel_off = true;
        have = 0;
        how = How::kLook;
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
    how = How::kGzip;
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

  // The input goes on at `offset` of the file.
  bool seek_input(off_t offset) {
    if (const int error = seek(offset)) {
      set_errno_error(error);
      return false;
    }
    return true;
  }
#endif

  // zlib's gz_decomp itself, on zlib's inflate.
  bool decode_with_zlib() {
    zlib.next_out = out;
    zlib.avail_out = static_cast<uInt>(kOutSize);
    int code = Z_OK;
    do {
      if (avail_in == 0 && !fill()) return false;
      if (avail_in == 0) {
        set_error(Z_BUF_ERROR, "unexpected end of file");
        break;
      }
      zlib.next_in = next_in;
      zlib.avail_in = static_cast<uInt>(avail_in);
      code = ::inflate(&zlib, Z_NO_FLUSH);
      next_in = const_cast<unsigned char*>(zlib.next_in);
      avail_in = zlib.avail_in;
      if (code == Z_STREAM_ERROR || code == Z_NEED_DICT) {
        set_error(Z_STREAM_ERROR, "internal error: inflate stream corrupt");
        return false;
      }
      if (code == Z_MEM_ERROR) {
        set_error(Z_MEM_ERROR, "out of memory");
        return false;
      }
      if (code == Z_DATA_ERROR) {
        set_error(Z_DATA_ERROR, zlib.msg ? zlib.msg : "compressed data error");
        return false;
      }
    } while (zlib.avail_out && code != Z_STREAM_END);
    have = kOutSize - zlib.avail_out;
    next_out = out;
    ++fills;
    if (code == Z_STREAM_END) how = How::kLook;
    return true;
  }

  // ISA-L found a fault in fill number `fills` of the member (its error is
  // held).  Reads the member again with zlib from its first byte, with the
  // input as it stood then, dropping the output of the fills that ISA-L
  // has already delivered; then zlib goes on with the failed fill.  If zlib
  // finds a fault in a fill already delivered (ISA-L let through data that
  // zlib rejects), that fault is the verdict.  If the member cannot be read
  // again, or zlib's reading of the delivered fills is not what was
  // delivered (the file changed), ISA-L's own verdict stands.
#ifdef DISC_HAVE_ISAL
  bool read_again_with_zlib() {
    const int isal_err = err;
    const char* isal_msg = msg;
    const unsigned delivered = fills;
    const size_t start = static_cast<size_t>(member_file_pos - member_offset);
    if (!begin_zlib() || pread_fully(fd, in, start, member_offset) != static_cast<ssize_t>(start) ||
        ::lseek(fd, member_file_pos, SEEK_SET) != member_file_pos) {
      set_error(isal_err, isal_msg);
      return isal_err == Z_BUF_ERROR;  // cut short: what ISA-L decoded is delivered
    }
    next_in = in;
    avail_in = start;
    file_pos = member_file_pos;
    eof = member_eof;
    err = Z_OK;
    msg = nullptr;
    how = How::kZlib;
    for (fills = 0; fills < delivered;) {
      if (!decode_with_zlib()) return false;  // zlib's verdict on delivered data
      if (how != How::kZlib || err != Z_OK || have != kOutSize) break;
    }
    have = 0;
    if (fills != delivered || how != How::kZlib || err != Z_OK ||
        (delivered && zlib.adler != fill_crc)) {  // not the data that was delivered
      set_error(isal_err, isal_msg);
      avail_in = 0;  // and nothing more is read
      eof = true;
      how = How::kLook;
      return isal_err == Z_BUF_ERROR;
    }
    // zlib's gzread looks for more only while the file has input left: it
    // ends here, as at a clean end, when the last fill used up the file
    // (even if the member was cut short).
    if (eof && avail_in == 0) return true;
    return decode_with_zlib();
  }
#endif

  // Makes output available (zlib's gz_fetch).
  bool fetch() {
    do {
      switch (how) {
        case How::kLook:
          if (!look()) return false;
          if (how == How::kLook) return true;
          break;
        case How::kCopy:
          if (const int error = load(out, kOutSize, &have)) {
            set_errno_error(error);
            return false;
          }
          next_out = out;
          return true;
        case How::kZlib:
          if (!decode_with_zlib()) return false;
          break;
#ifdef DISC_HAVE_ISAL
        case How::kGzip:
          if (!decode(out)) return false;
          break;
        case How::kParallel:
          if (!fetch_parallel()) return false;
          break;
#else
        case How::kGzip:
        case How::kParallel:
          break;
#endif
      }
    } while (have == 0 && (!eof || avail_in));
    return true;
  }
};

GzipStream GzipStream::adopt(PlainFile& plain, GzipReader engine, int threads) {
  if (!plain) return {};
  State* state = new (std::nothrow) State;
  if (!state) return {};
  state->fd = plain.release();
  state->engine = engine;
#ifdef DISC_HAVE_ISAL
  struct stat st;
  state->file_size = fstat(state->fd, &st) == 0 ? st.st_size : 0;
  state->threads = threads;
  state->policy.set_threads(threads);
  state->start_member();
#else
  (void)threads;
#endif
  return GzipStream(state);
}

size_t GzipStream::read(char* out, size_t n) {
  State& s = *state_;
  if (s.err != Z_OK && s.err != Z_BUF_ERROR) return 0;
  size_t got = 0;
#ifdef DISC_HAVE_ISAL
  // What the read took tells the policy how fast each way decodes.
  const How how = s.how;
  const uint64_t began = s.threads >= kMinParallelThreads ? now_ns() : 0;
#endif
  while (n) {
    if (s.have) {
      const size_t take = std::min<size_t>(s.have, n);
      std::memcpy(out, s.next_out, take);
      s.next_out += take;
      s.have -= take;
      out += take;
      n -= take;
      got += take;
    } else if (s.eof && s.avail_in == 0 && (s.how != How::kGzip || s.err == Z_BUF_ERROR)) {
      // The end, as zlib has it; but unlike zlib's, ISA-L's decoder holds
      // input it has read ahead, so a member in progress is decoded on
      // until it ends or is found cut short.  Where zlib's inflate has
      // used up the file's input just as a fill ended, zlib ends here as
      // if the file were intact; the member is cut short.
      if (s.how == How::kZlib && s.err == Z_OK) s.set_error(Z_BUF_ERROR, "unexpected end of file");
      break;
#ifdef DISC_HAVE_ISAL
    } else if (s.how == How::kGzip && n >= kOutSize) {
      // A whole fill is decoded straight into the caller's memory, saving
      // a copy; the fills, and so the verdicts, are the same.
      unsigned char* into = reinterpret_cast<unsigned char*>(out);
      if (!s.decode(into)) break;
      if (s.next_out == into) {  // else zlib read the fill again, into the buffer
        out += s.have;
        n -= s.have;
        got += s.have;
        s.have = 0;
      }
#endif
    } else if (!s.fetch()) {
      break;
    }
  }
#ifdef DISC_HAVE_ISAL
  if (began && got && s.how == how) {
    if (how == How::kParallel) s.policy.decoded_in_parallel(got, now_ns() - began);
    else if (how == How::kGzip) s.policy.decoded_in_order(got, now_ns() - began);
  }
#endif
  return got;
}

void GzipStream::set_pace(const HostPace* pace) {
#ifdef DISC_HAVE_ISAL
  if (state_) state_->policy.set_pace(pace);
#else
  (void)pace;
#endif
}

const char* GzipStream::error() const { return state_->err == Z_OK ? nullptr : state_->msg; }

bool GzipStream::error_drops_read() const { return state_->err != Z_OK && state_->err != Z_BUF_ERROR; }

int GzipStream::fd() const { return state_->fd; }

void GzipStream::close() {
  if (!state_) return;
#ifdef DISC_HAVE_ISAL
  state_->end_parallel();  // first: its workers read the descriptor
#endif
  if (state_->zlib_ready) inflateEnd(&state_->zlib);
  delete std::exchange(state_, nullptr);  // closes the descriptor
}

}  // namespace disc
