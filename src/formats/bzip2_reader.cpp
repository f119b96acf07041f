// bzip2: streams one after another, as the bzip2 tool decodes them, each
// block's CRC and each stream's checked.
#include <bzlib.h>

#include <climits>
#include <new>

#include "formats/decoding_reader.h"

namespace disc {
namespace {

// libbz2's code as text, with the code.
const char* reason(int code) {
  switch (code) {
    case BZ_DATA_ERROR: return "data integrity error (BZ_DATA_ERROR)";
    case BZ_DATA_ERROR_MAGIC: return "not bzip2 data: bad magic number (BZ_DATA_ERROR_MAGIC)";
    case BZ_MEM_ERROR: return "out of memory (BZ_MEM_ERROR)";
    default: return "internal error (BZ_SEQUENCE_ERROR or BZ_PARAM_ERROR)";
  }
}

class Bzip2Decoder final : public Decoder {
 public:
  ~Bzip2Decoder() override {
    if (open_) BZ2_bzDecompressEnd(&stream_);
  }

  Status step(InputSpan& in, OutputSpan& out, bool input_ended) override {
    if (!open_) {  // between streams: the data may end here
      if (!in.left) return kEnd;  // (the input has ended)
      const int code = BZ2_bzDecompressInit(&stream_, 0, 0);
      if (code != BZ_OK) return fault(reason(code));
      open_ = true;
    }
    const unsigned in_size = in.left < UINT_MAX ? static_cast<unsigned>(in.left) : UINT_MAX;
    const unsigned out_size = out.left < UINT_MAX ? static_cast<unsigned>(out.left) : UINT_MAX;
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.next));
    stream_.avail_in = in_size;
    stream_.next_out = reinterpret_cast<char*>(out.next);
    stream_.avail_out = out_size;
    const int code = BZ2_bzDecompress(&stream_);
    const size_t taken = in_size - stream_.avail_in, written = out_size - stream_.avail_out;
    in.take(taken);
    out.put(written);
    if (code == BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&stream_);
      open_ = false;
      return kGoing;
    }
    if (code != BZ_OK) return fault(reason(code));
    if (input_ended && !in.left && taken == 0 && written == 0) return fault(kTruncated);
    return kGoing;
  }
  const char* error() const override { return error_; }
  // Between streams; within one, libbz2 does not show where its blocks end.
  bool between_units() const override { return !open_; }

 private:
  Status fault(const char* why) {
    error_ = why;
    return kFault;
  }

  bz_stream stream_{};     // the stream being decoded, while open_
  bool open_ = false;
  const char* error_ = nullptr;
};

}  // namespace

std::unique_ptr<Decoder> make_bzip2_decoder() { return std::unique_ptr<Decoder>(new (std::nothrow) Bzip2Decoder); }

}  // namespace disc
