// lz4: frames one after another, as the lz4 tool decodes them: lz4 frames
// (their block and content checksums checked, skippable frames passed
// over), and frames of the legacy format (lz4 -l), which liblz4's frame
// decoder does not read: a magic number, then blocks of at most 8 MiB of
// output, each a 4-byte little-endian size and that many bytes, up to the
// end of the file or to a size too large for a block, which is the next
// frame's magic number.
#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/decoding_reader.h"
#include "formats/lz4_format.h"

namespace disc {
namespace {

constexpr size_t kSizeWord = 4;  // a block's size, or a frame's end mark
// What liblz4 says of bytes that begin no frame.
constexpr char kUnknownFrame[] = "ERROR_frameType_unknown";

class Lz4Decoder final : public Decoder {
 public:
  explicit Lz4Decoder(LZ4F_dctx* frames) : frames_(frames) {}
  ~Lz4Decoder() override { LZ4F_freeDecompressionContext(frames_); }

  Status step(InputSpan& in, OutputSpan& out, bool input_ended) override {
    switch (stage_) {
      case kMagic: return magic(in, out, input_ended);
      case kFrame: return frame(in, out, input_ended);
      case kLegacySize: return legacy_size(in, input_ended);
      case kLegacyBlock: return legacy_block(in, input_ended);
      case kLegacyOutput: {
        const size_t n = std::min(out.left, legacy_size_ - legacy_at_);
        std::memcpy(out.next, legacy_out_.get() + legacy_at_, n);
        out.put(n);
        legacy_at_ += n;
        if (legacy_at_ == legacy_size_) stage_ = kLegacySize;
        return kGoing;
      }
    }
    return kGoing;
  }
  const char* error() const override { return error_; }
  // Between frames; a legacy frame ends only at the next one's magic number, taken already.
  bool between_units() const override { return stage_ == kMagic && word_have_ == 0; }

 private:
  enum Stage {
    kMagic,         // between frames: the next magic number, or the end
    kFrame,         // in a frame that liblz4 decodes
    kLegacySize,    // in a legacy frame: the next block's size
    kLegacyBlock,   // ... its compressed bytes
    kLegacyOutput,  // ... its output, being given out
  };

  Status fault(const char* why) {
    error_ = why;
    return kFault;
  }
  // Gathers the 4 bytes of a magic number or a legacy block's size.
  bool gather_word(InputSpan& in) {
    const size_t n = std::min(in.left, sizeof word_ - word_have_);
    std::memcpy(word_ + word_have_, in.next, n);
    in.take(n);
    word_have_ += n;
    return word_have_ == sizeof word_;
  }
  uint32_t word() const {
    return uint32_t(word_[0]) | uint32_t(word_[1]) << 8 | uint32_t(word_[2]) << 16 | uint32_t(word_[3]) << 24;
  }

  Status magic(InputSpan& in, OutputSpan& out, bool input_ended) {
    if (!gather_word(in)) {
      if (!input_ended) return kGoing;
      return word_have_ == 0 ? kEnd : fault(kTruncated);
    }
    word_have_ = 0;
    if (word() == kLz4LegacyMagic) {
      if (!legacy_in_) legacy_in_.reset(new (std::nothrow) unsigned char[kLz4LegacyBound]);
      if (!legacy_out_) legacy_out_.reset(new (std::nothrow) unsigned char[kLz4LegacyBlockOutput]);
      if (!legacy_in_ || !legacy_out_) return fault("out of memory for a legacy frame");
      stage_ = kLegacySize;
      return kGoing;
    }
    // Four bytes that are no magic number begin no frame, however few
    // follow them (liblz4 would wait for a whole frame header first): the
    // lz4 tool calls them undecodable, as liblz4 calls longer ones.
    if (word() != kLz4FrameMagic && (word() & kLz4SkippableMask) != kLz4SkippableMagic) return fault(kUnknownFrame);
    // Any other frame is liblz4's, which takes its magic number first.
    stage_ = kFrame;
    InputSpan magic{word_, sizeof word_};
    const Status status = frame(magic, out, false);
    return status == kGoing && magic.left ? fault("internal error: the magic number was not taken") : status;
  }

  // liblz4 is given no input while it may hold output of the blocks before
  // (the last call filled the room), and none past the block it asks for
  // (it asks for the next block's size word too): the call that finds a
  // fault, in a block or in the size word, checksum or size after it, then
  // has no good output to lose, and the data ends right after the last
  // good block wherever the reads and fills fall, as on the threads.
  Status frame(InputSpan& in, OutputSpan& out, bool input_ended) {
    const bool flushing = room_filled_;
    const size_t wanted = frame_wants_ > kSizeWord ? frame_wants_ - kSizeWord : frame_wants_;
    size_t written = out.left, taken = flushing ? 0 : std::min(in.left, wanted);
    const size_t hint = LZ4F_decompress(frames_, out.next, &written, in.next, &taken, nullptr);
    if (LZ4F_isError(hint)) return fault(LZ4F_getErrorName(hint));  // what it wrote is not counted
    in.take(taken);
    out.put(written);
    room_filled_ = out.left == 0;
    frame_wants_ = hint;
    if (hint == 0) {  // the frame ended and all of it is out
      stage_ = kMagic;
      room_filled_ = false;
      frame_wants_ = sizeof word_;
    } else if (input_ended && !in.left && written == 0 && !flushing) {
      return fault(kTruncated);
    }
    return kGoing;
  }

  Status legacy_size(InputSpan& in, bool input_ended) {
    if (!gather_word(in)) {
      if (!input_ended) return kGoing;
      return word_have_ == 0 ? kEnd : fault(kTruncated);
    }
    if (word() > kLz4LegacyBound) {  // the next frame's magic number, held in word_
      stage_ = kMagic;
      return kGoing;
    }
    word_have_ = 0;
    legacy_need_ = word();
    legacy_have_ = 0;
    stage_ = kLegacyBlock;
    return kGoing;
  }

  Status legacy_block(InputSpan& in, bool input_ended) {
    const size_t n = std::min(in.left, legacy_need_ - legacy_have_);
    std::memcpy(legacy_in_.get() + legacy_have_, in.next, n);
    in.take(n);
    legacy_have_ += n;
    if (legacy_have_ < legacy_need_) return input_ended ? fault(kTruncated) : kGoing;
    const int size = LZ4_decompress_safe(reinterpret_cast<const char*>(legacy_in_.get()),
                                         reinterpret_cast<char*>(legacy_out_.get()), static_cast<int>(legacy_need_),
                                         kLz4LegacyBlockOutput);
    if (size < 0) return fault("ERROR_decompressionFailed (legacy frame)");
    legacy_size_ = static_cast<size_t>(size);
    legacy_at_ = 0;
    stage_ = legacy_size_ ? kLegacyOutput : kLegacySize;
    return kGoing;
  }

  LZ4F_dctx* frames_;            // liblz4's frame decoder, owned
  Stage stage_ = kMagic;
  unsigned char word_[4] = {};   // a magic number or a legacy block's size, being gathered
  size_t word_have_ = 0;         // ... bytes of it so far
  size_t frame_wants_ = sizeof word_;  // input liblz4 asks for next
  bool room_filled_ = false;     // its last call filled the output: it may hold more
  std::unique_ptr<unsigned char[]> legacy_in_;   // a legacy block's compressed bytes (kLz4LegacyBound)
  std::unique_ptr<unsigned char[]> legacy_out_;  // ... and its output (kLz4LegacyBlockOutput)
  size_t legacy_need_ = 0, legacy_have_ = 0;    // compressed bytes of the block, and gathered
  size_t legacy_size_ = 0, legacy_at_ = 0;      // output of the block, and given out
  const char* error_ = nullptr;
};

}  // namespace

std::unique_ptr<Decoder> make_lz4_decoder() {
  LZ4F_dctx* frames = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&frames, LZ4F_VERSION))) return nullptr;
  std::unique_ptr<Decoder> decoder(new (std::nothrow) Lz4Decoder(frames));
  if (!decoder) LZ4F_freeDecompressionContext(frames);
  return decoder;
}

}  // namespace disc
