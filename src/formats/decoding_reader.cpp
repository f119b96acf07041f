#include "formats/decoding_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace disc {

const char kTruncated[] = "unexpected end of file";

std::unique_ptr<Reader> DecodingReader::adopt(PlainFile& plain, std::unique_ptr<Decoder> decoder) {
  const int fd = plain.release();
  std::unique_ptr<unsigned char[]> input(new (std::nothrow) unsigned char[kInputSize]);
  std::unique_ptr<unsigned char[]> fill(new (std::nothrow) unsigned char[kFillSize]);
  if (fd < 0 || !decoder || !input || !fill) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Reader> reader(new (std::nothrow)
                                     DecodingReader(fd, std::move(decoder), input.release(), fill.release()));
  if (!reader) ::close(fd);
  return reader;
}

DecodingReader::~DecodingReader() { ::close(fd_); }

size_t DecodingReader::read(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (fill_at_ < fill_size_) {
      const size_t take = std::min(n - got, fill_size_ - fill_at_);
      std::memcpy(out + got, fill_.get() + fill_at_, take);
      fill_at_ += take;
      got += take;
      continue;
    }
    if (done_) break;
    if (n - got >= kFillSize) {
      got += decode_fill(reinterpret_cast<unsigned char*>(out + got));
    } else {
      fill_at_ = 0;
      fill_size_ = decode_fill(fill_.get());
    }
  }
  return got;
}

size_t DecodingReader::decode_fill(unsigned char* out) {
  OutputSpan room{out, kFillSize};
  while (room.left && !done_) {
    if (!in_.left && !input_ended_) {
      const ssize_t n = ::read(fd_, input_.get(), kInputSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = std::strerror(errno);
        done_ = true;
        break;
      }
      in_ = InputSpan{input_.get(), static_cast<size_t>(n)};
      input_ended_ = n == 0;
    }
    switch (decoder_->step(in_, room, input_ended_)) {
      case Decoder::kGoing: break;
      case Decoder::kEnd: done_ = true; break;
      case Decoder::kFault:
        error_ = decoder_->error();
        done_ = true;
        break;
    }
  }
  return kFillSize - room.left;
}

}  // namespace disc
