// xz: streams one after another with stream padding between them, of one
// block or many (xz -T), checks verified, as `xz -d` decodes them; liblzma's
// automatic decoder also takes the older .lzma and .lz files that xz
// itself takes under a .xz name.
#include <lzma.h>

#include <new>

#include "formats/decoding_reader.h"

namespace disc {
namespace {

// The dictionary up to kWindowLimit, and the decoder's own few MiB.
constexpr uint64_t kMemoryLimit = kWindowLimit + (64 << 20);

// liblzma's code as text, in the words of the xz tool, with the code.
const char* reason(lzma_ret code) {
  switch (code) {
    case LZMA_MEM_ERROR: return "cannot allocate memory (LZMA_MEM_ERROR)";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached (LZMA_MEMLIMIT_ERROR)";
    case LZMA_FORMAT_ERROR: return "file format not recognized (LZMA_FORMAT_ERROR)";
    case LZMA_OPTIONS_ERROR: return "unsupported options (LZMA_OPTIONS_ERROR)";
    case LZMA_DATA_ERROR: return "compressed data is corrupt (LZMA_DATA_ERROR)";
    case LZMA_BUF_ERROR: return kTruncated;
    default: return "internal error (LZMA_PROG_ERROR)";
  }
}

class XzDecoder final : public Decoder {
 public:
  XzDecoder() = default;
  ~XzDecoder() override { lzma_end(&stream_); }
  bool start() { return lzma_auto_decoder(&stream_, kMemoryLimit, LZMA_CONCATENATED) == LZMA_OK; }

  Status step(InputSpan& in, OutputSpan& out, bool input_ended) override {
    stream_.next_in = in.next;
    stream_.avail_in = in.left;
    stream_.next_out = out.next;
    stream_.avail_out = out.left;
    // Told of the end, liblzma checks that the last stream is whole.
    const lzma_ret code = lzma_code(&stream_, input_ended ? LZMA_FINISH : LZMA_RUN);
    const size_t written = out.left - stream_.avail_out;
    in.take(in.left - stream_.avail_in);
    out.put(written);
    if (code == LZMA_STREAM_END) return kEnd;
    if (code == LZMA_OK && !(input_ended && !in.left && written == 0)) return kGoing;
    error_ = code == LZMA_OK ? kTruncated : reason(code);
    return kFault;
  }
  const char* error() const override { return error_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  const char* error_ = nullptr;
};

}  // namespace

std::unique_ptr<Decoder> make_xz_decoder() {
  std::unique_ptr<XzDecoder> decoder(new (std::nothrow) XzDecoder);
  if (!decoder || !decoder->start()) return nullptr;
  return decoder;
}

}  // namespace disc
