// The reading loop mirrors zlib's gzread (look for a header, copy or
// decode into an output buffer, deliver from it), so that the same bytes
// give the same data and the same verdict.  A member is decoded by zlib's
// inflate, header and trailer included, or by ISA-L's (isal_engine.cpp).
#include "gzip/gzip_stream.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "gzip/gzip_framing.h"
#include "gzip/gzip_stream_state.h"
#ifdef DISC_HAVE_ISAL
#include "base/clock.h"
#include "gzip/parallel/counts.h"
#endif

namespace disc {

void GzipStream::State::set_errno_error(int error) {
  // strerror_r: reading may go on in a thread other than the host's.
  const char* text = strerror_r(error, errno_text, sizeof errno_text);
  if (text != errno_text) std::snprintf(errno_text, sizeof errno_text, "%s", text);
  set_error(Z_ERRNO, errno_text);
}

bool GzipStream::State::fill() {
  if (err != Z_OK && err != Z_BUF_ERROR) return false;
#ifdef DISC_HAVE_ISAL
  const off_t before = file_pos;
#endif
  if (const int error = top_up()) {
    set_errno_error(error);
#ifdef DISC_HAVE_ISAL
    if (index) index->give_up();
#endif
    return false;
  }
#ifdef DISC_HAVE_ISAL
  if (index && file_pos > before) {
    const size_t got = static_cast<size_t>(file_pos - before);
    index->input(before, next_in + avail_in - got, got);
  }
#endif
  return true;
}

bool GzipStream::State::begin_zlib() {
  if (zlib_ready ? inflateReset(&zlib) == Z_OK : (zlib_ready = inflateInit2(&zlib, 15 + 16) == Z_OK)) return true;
  set_error(Z_MEM_ERROR, "out of memory");
  return false;
}

bool GzipStream::State::look() {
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
      go(How::kGzip);
      return true;
    }
#endif
    if (!begin_zlib()) return false;
    go(How::kZlib);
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
  go(How::kCopy);
  return true;
}

bool GzipStream::State::decode_with_zlib() {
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
  if (code == Z_STREAM_END) go(How::kLook);
  return true;
}

bool GzipStream::State::fetch() {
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

GzipStream GzipStream::adopt(PlainFile& plain, GzipReader engine, int threads, const IndexPlace& index) {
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
  state->policy.set_pace(&parallel_settings());
  state->time_reads = threads >= kMinParallelThreads;
  state->start_member();
  if (engine == GzipReader::kIsal && !index.dir.empty()) state->index = IndexKeeper::open(index.dir, index.path, state->fd, index.step);
#else
  (void)threads;
  (void)index;
#endif
  return GzipStream(state);
}

size_t GzipStream::read(char* out, size_t n) {
  using How = State::How;
  State& s = *state_;
  if (s.err != Z_OK && s.err != Z_BUF_ERROR) return 0;
  size_t got = 0;
#ifdef DISC_HAVE_ISAL
  // What the read took tells the policy how fast each way decodes.
  const How how = s.how;
  const uint64_t began = s.time_reads ? now_ns() : 0;
  const uint64_t read_ns_before = s.read_ns, read_bytes_before = s.read_bytes;
#endif
  while (n) {
    if (s.have) {
      const size_t take = std::min<size_t>(s.have, n);
      std::memcpy(out, s.next_out, take);
#ifdef DISC_HAVE_ISAL
      if (s.piece_lent) s.parallel->give_back(s.next_out, take);
#endif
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
#ifdef DISC_HAVE_ISAL
      if (s.index && s.err == Z_OK && s.how == How::kLook) s.index->file_read_whole(s.fd);
#endif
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
    else if (how == How::kGzip) s.policy.decoded_in_order(got, now_ns() - began, s.read_ns - read_ns_before,
                                                       s.read_bytes - read_bytes_before);
  }
#endif
  return got;
}

size_t GzipStream::lend(size_t n, const char** data) {
  *data = nullptr;
#ifdef DISC_HAVE_ISAL
  State& s = *state_;
  if (s.how != State::How::kParallel || s.err != Z_OK) return 0;
  const uint64_t began = now_ns();
  if (!s.have && !s.fetch()) return 0;  // the error is held for read() to find
  if (s.how != State::How::kParallel || !s.have) return 0;
  const size_t take = std::min(s.have, n);
  if (!s.piece_lent) {  // to be copied, so that what follows may be lent
    s.policy.decoded_in_parallel(0, now_ns() - began);  // the wait for it; read() adds the bytes
    return take;
  }
  *data = reinterpret_cast<const char*>(s.next_out);
  s.next_out += take;
  s.have -= take;
  s.policy.decoded_in_parallel(take, now_ns() - began);
  counters.lent += take;
  return take;
#else
  (void)n;
  return 0;
#endif
}

void GzipStream::give_back(const char* data, size_t size) {
#ifdef DISC_HAVE_ISAL
  State& s = *state_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if (s.retired) {
    s.retired->give_back(bytes, size);
    if (!s.retired->lent_out()) s.retired.reset();
  } else if (s.parallel) {
    s.parallel->give_back(bytes, size);
  }
#else
  (void)data;
  (void)size;
#endif
}

void GzipStream::set_budget(ThreadBudget* budget) {
#ifdef DISC_HAVE_ISAL
  if (state_) state_->policy.set_budget(budget);
#else
  (void)budget;
#endif
}

IndexUse GzipStream::index_use() const {
#ifdef DISC_HAVE_ISAL
  if (state_ && state_->index) return state_->index->use();
#endif
  return {};
}

const char* GzipStream::error() const { return state_->err == Z_OK ? nullptr : state_->msg; }

bool GzipStream::error_drops_read() const { return state_->err != Z_OK && state_->err != Z_BUF_ERROR; }

int GzipStream::fd() const { return state_->fd; }

void GzipStream::close() {
  if (!state_) return;
#ifdef DISC_HAVE_ISAL
  state_->end_parallel();  // first: its workers read the descriptor
  state_->retired.reset();
#endif
  if (state_->zlib_ready) inflateEnd(&state_->zlib);
  delete std::exchange(state_, nullptr);  // closes the descriptor
}

}  // namespace disc
