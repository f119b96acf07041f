/*
 * Drives a Decoder over a file and hands out its output in fills whose borders depend only on the
 * position in the data, not on the sizes of the reads. Reads drain the buffered fill first, then
 * decode more, either in place or through the buffer. A restart puts input pieces, fill borders
 * and the output count back where an uninterrupted reader would have them, and a pause leaves the
 * decoder untouched so that reading can resume.
 */
#include "formats/decoding_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/clock.h"

namespace disc {

const char kTruncated[] = "unexpected end of file";

void DecodingReader::set_budget(ThreadBudget* budget) {
  // A watcher already set keeps its place, so the pace is then not measured here.
  if (watcher_ || !budget) return;
  pace_meter_.set_budget(budget);
  watcher_ = &pace_meter_;
}

std::unique_ptr<Reader> DecodingReader::adopt(PlainFile& plain, std::unique_ptr<Decoder> decoder) {
  // The descriptor is owned here from now on: each failure below closes it, until the reader's
  // destructor takes that over.
  const int fd = plain.release();
  std::unique_ptr<unsigned char[]> input(new (std::nothrow) unsigned char[kInputSize]);
  std::unique_ptr<unsigned char[]> fill(new (std::nothrow) unsigned char[kFillSize]);
  if (fd < 0 || !decoder || !input || !fill) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Reader> reader(new (std::nothrow)
                                     DecodingReader(fd, std::move(decoder), input.release(), fill.release()));
  if (!reader) {
    ::close(fd);
    return nullptr;
  }
  DecodingReader* self = static_cast<DecodingReader*>(reader.get());
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  // Where lseek() fails, as on a pipe, positions count from 0.
  self->origin_ = self->file_at_ = self->boundary_at_ = at > 0 ? at : 0;
  return reader;
}

bool DecodingReader::restart(off_t at, uint64_t output, std::unique_ptr<Decoder> decoder, uint64_t skip) {
  in_ = InputSpan();
  input_ended_ = false;
  fill_at_ = fill_size_ = 0;
  done_ = true;
  paused_ = pause_ = pause_anywhere_ = at_start_ = declined_ = false;
  output_ = boundary_output_ = output;
  boundary_at_ = at;
  skip_ = skip;
  // The first fill only completes the one `output` falls in: after 200000 bytes it is 62144,
  // ending at 262144, twice kFillSize.
  next_fill_ = kFillSize - output % kFillSize;
  decoder_ = std::move(decoder);
  if (!decoder_) {
    error_ = "out of memory";
    return false;
  }
  // One reader from the start read the file in pieces of kInputSize.
  const off_t piece = at - (at - origin_) % static_cast<off_t>(kInputSize);
  ssize_t n = -1;
  if (::lseek(fd_, piece, SEEK_SET) == piece) {
    do n = ::read(fd_, input_.get(), kInputSize);
    while (n < 0 && errno == EINTR);
  }
  if (tap_ && n > 0) tap_->bytes_read(piece, input_.get(), static_cast<size_t>(n));
  if (n < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  file_at_ = piece + n;
  in_ = InputSpan{input_.get(), static_cast<size_t>(n)};
  // With origin_ 0 and `at` 300000, the piece begins at 262144 and its first 37856 bytes are
  // dropped.
  in_.take(std::min(in_.left, static_cast<size_t>(at - piece)));
  input_ended_ = n == 0;
  done_ = false;
  error_ = nullptr;
  return true;
}

DecodingReader::~DecodingReader() { ::close(fd_); }

size_t DecodingReader::read(char* out, size_t n) {
  // What others gave out already, decoded in the fills one reader would.
  while (skip_ && !done_) {
    fill_size_ = decode_fill(fill_.get());
    // The fill in which the skip ends is kept from that point: of 150000 bytes to skip, a full
    // first fill takes 131072, and the second is given out from byte 18928.
    fill_at_ = static_cast<size_t>(std::min<uint64_t>(skip_, fill_size_));
    skip_ -= fill_at_;
  }
  size_t got = 0;
  while (got < n) {
    if (fill_at_ < fill_size_) {
      const size_t take = std::min(n - got, fill_size_ - fill_at_);
      std::memcpy(out + got, fill_.get() + fill_at_, take);
      fill_at_ += take;
      got += take;
      continue;
    }
    if (done_ || paused_) break;
    if (n - got >= next_fill_) {
      got += decode_fill(reinterpret_cast<unsigned char*>(out + got));
    } else {
      fill_at_ = 0;
      fill_size_ = decode_fill(fill_.get());
    }
  }
  return got;
}

size_t DecodingReader::decode_fill(unsigned char* out) {
  const size_t size = next_fill_;
  next_fill_ = kFillSize;
  if (watcher_) watcher_->fill_begins(static_cast<unsigned>(output_ / kFillSize));
  const uint64_t began = watcher_ ? now_ns() : 0;
  uint64_t read_ns = 0, read_bytes = 0;
  OutputSpan room{out, size};
  while (room.left && !done_) {
    // Tested before each step, so a pause takes no input. While skip_ is left no pause is taken:
    // read()'s skipping loop ends only on skip_ or done_, and would spin on empty fills.
    if (pause_ && !declined_ && !skip_ && (at_start_ || pause_anywhere_ || decoder_->between_units())) {
      paused_ = true;
      break;
    }
    if (!in_.left && !input_ended_) {
      const uint64_t read_began = watcher_ ? now_ns() : 0;
      const ssize_t n = ::read(fd_, input_.get(), kInputSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = std::strerror(errno);
        done_ = true;
        break;
      }
      if (watcher_) read_ns += now_ns() - read_began, read_bytes += static_cast<uint64_t>(n);
      if (tap_ && n > 0) tap_->bytes_read(file_at_, input_.get(), static_cast<size_t>(n));
      file_at_ += n;
      in_ = InputSpan{input_.get(), static_cast<size_t>(n)};
      input_ended_ = n == 0;
    }
    // Once a step is made, a pause declined at the previous place no longer holds back the next
    // one.
    at_start_ = declined_ = false;
    switch (decoder_->step(in_, room, input_ended_)) {
      case Decoder::kGoing:
        // output_ moves only when the fill is over, so what this fill has written so far is added.
        if (decoder_->between_units()) boundary_at_ = unit_at(), boundary_output_ = output_ + size - room.left;
        break;
      case Decoder::kEnd: done_ = true; break;
      case Decoder::kFault:
        error_ = decoder_->error();
        done_ = true;
        break;
    }
  }
  const size_t got = size - room.left;
  output_ += got;
  if (watcher_) watcher_->fill_ended(got, now_ns() - began, read_ns, read_bytes);
  return got;
}

}  // namespace disc
