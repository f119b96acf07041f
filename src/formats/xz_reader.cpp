// xz: streams one after another with stream padding between them, of one
// block or many (xz -T), checks verified, as `xz -d` decodes them; the
// older .lzma and .lz files that xz itself takes under a .xz name too.
// Like liblzma's automatic decoder, the first byte tells the format; but
// as the xz tool does, an .lz file's bytes after its last member that do
// not begin another member are ignored (the automatic decoder calls them
// corrupt).
#include <lzma.h>

#include <new>

#include "formats/decoding_reader.h"
#include "formats/xz_threads.h"

namespace disc {
namespace {

// The dictionary up to kWindowLimit, and the decoder's own few MiB.
constexpr uint64_t kMemoryLimit = kWindowLimit + (64 << 20);
constexpr unsigned char kLzipFirstByte = 0x4C;  // 'L' of "LZIP", as liblzma tells the format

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
  // On liblzma's threaded xz decoder with `threads` (0: its decoders of
  // one thread), whose buffers may take `memory` in all.
  XzDecoder(uint32_t threads, uint64_t memory) : threads_(threads), memory_(memory) {}
  ~XzDecoder() override { lzma_end(&stream_); }

  // The threaded decoder is set up at once; the others at the first byte.
  bool start() {
    if (!threads_) return true;
    lzma_mt options = {};
    options.flags = LZMA_CONCATENATED;
    options.threads = threads_;
    options.memlimit_threading = memory_;
    options.memlimit_stop = kMemoryLimit;
    started_ = lzma_stream_decoder_mt(&stream_, &options) == LZMA_OK;
    return started_;
  }

  Status step(InputSpan& in, OutputSpan& out, bool input_ended) override {
    if (!started_) {
      const lzma_ret code = in.left && in.next[0] == kLzipFirstByte
                                ? lzma_lzip_decoder(&stream_, kMemoryLimit, LZMA_CONCATENATED)
                                : lzma_auto_decoder(&stream_, kMemoryLimit, LZMA_CONCATENATED);
      if (code != LZMA_OK) return fault(reason(code));
      started_ = true;
    }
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
    return fault(code == LZMA_OK ? kTruncated : reason(code));
  }
  const char* error() const override { return error_; }

 private:
  Status fault(const char* why) {
    error_ = why;
    return kFault;
  }

  const uint32_t threads_;
  const uint64_t memory_;
  bool started_ = false;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  const char* error_ = nullptr;
};

std::unique_ptr<Decoder> make(uint32_t threads, uint64_t memory) {
  std::unique_ptr<XzDecoder> decoder(new (std::nothrow) XzDecoder(threads, memory));
  if (!decoder || !decoder->start()) return nullptr;
  return decoder;
}

}  // namespace

std::unique_ptr<Decoder> make_xz_decoder() { return make(0, 0); }

std::unique_ptr<Decoder> make_xz_threaded_decoder(int threads, uint64_t memory) {
  return make(static_cast<uint32_t>(threads), memory ? memory : lzma_physmem() / 4);
}

}  // namespace disc
