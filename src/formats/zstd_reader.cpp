// zstd: frames one after another, skippable frames among them, as the
// zstd tool decodes them, with windows up to kWindowLimit (--long=31).
#include <zstd.h>

#include <new>

#include "formats/decoding_reader.h"

namespace disc {
namespace {

constexpr int kWindowLogMax = 31;  // zstd's largest window, that of --long=31
static_assert(uint64_t(1) << kWindowLogMax == kWindowLimit, "the window limit is zstd's");

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(ZSTD_DStream* stream) : stream_(stream) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  Status step(InputSpan& in, OutputSpan& out, bool input_ended) override {
    if (!in.left && input_ended && frame_done_) return kEnd;
    ZSTD_inBuffer input{in.next, in.left, 0};
    ZSTD_outBuffer output{out.next, out.left, 0};
    const size_t hint = ZSTD_decompressStream(stream_, &output, &input);
    if (ZSTD_isError(hint)) {  // what it wrote in this call is not counted
      error_ = ZSTD_getErrorName(hint);
      return kFault;
    }
    in.take(input.pos);
    out.put(output.pos);
    frame_done_ = hint == 0;  // a frame ended and all of it is out
    if (!in.left && input_ended && !frame_done_ && output.pos == 0) {
      error_ = kTruncated;
      return kFault;
    }
    return kGoing;
  }
  const char* error() const override { return error_; }
  bool between_units() const override { return frame_done_; }

 private:
  ZSTD_DStream* stream_;          // owned
  bool frame_done_ = false;       // between frames: the data may end here
  const char* error_ = nullptr;
};

}  // namespace

std::unique_ptr<Decoder> make_zstd_decoder() {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (!stream) return nullptr;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, kWindowLogMax))) {
    ZSTD_freeDStream(stream);
    return nullptr;
  }
  std::unique_ptr<Decoder> decoder(new (std::nothrow) ZstdDecoder(stream));
  if (!decoder) ZSTD_freeDStream(stream);
  return decoder;
}

}  // namespace disc
