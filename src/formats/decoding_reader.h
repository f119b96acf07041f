// One reader for every format decoded by a streaming library: it reads
// the file, hands the bytes to the format's Decoder and gives out what it
// decodes.  Decoding goes in fills of kFillSize bytes of output, each
// decoded straight into the caller's buffer when the caller wants a whole
// fill or more, else into the reader's own and copied out from there.
// Either way the decoder is called on the same fills with the same input,
// so a fault ends the data at the same byte whatever the sizes of the
// reads: some libraries do not say what they wrote in the call that found
// the fault, and those bytes count as not decoded.
#ifndef DISC_FORMATS_DECODING_READER_H
#define DISC_FORMATS_DECODING_READER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "budget/parallel_policy.h"
#include "io/reader.h"
#include "io/streams.h"

namespace disc {

constexpr size_t kFillSize = 128 << 10;   // output decoded at a time
constexpr size_t kInputSize = 128 << 10;  // bytes of the file read at a time
// The largest window a decoder may keep (zstd's --long=31): data that
// needs more is a fault at once, not an allocation that fails later.
constexpr uint64_t kWindowLimit = uint64_t(1) << 31;
// The reason for data that ends within a frame, stream or block.
extern const char kTruncated[];

// Input not yet decoded, and room for output; both move on as they are used.
struct InputSpan {
  const unsigned char* next = nullptr;
  size_t left = 0;
  void take(size_t n) { next += n, left -= n; }
};
struct OutputSpan {
  unsigned char* next = nullptr;
  size_t left = 0;
  void put(size_t n) { next += n, left -= n; }
};

// One format's streaming decoder.
class Decoder {
 public:
  enum Status {
    kGoing,  // call again: with more room, or with more input once `in` is used up
    kEnd,    // the data ended cleanly, with the file
    kFault,  // error() tells why; no more calls
  };
  virtual ~Decoder() = default;
  // Decodes what it can of `in` into `out`, moving `in` past the bytes it
  // took and `out` past the good bytes it wrote.  `input_ended`: the file
  // holds nothing after `in`; then kGoing means progress was made, so that
  // the calls end.  Called with `out` not full, and `in` empty only when
  // the input has ended.
  virtual Status step(InputSpan& in, OutputSpan& out, bool input_ended) = 0;
  // The reason for the fault (the library's own words where it has them).
  virtual const char* error() const = 0;
  // Whether the last step ended a unit of the format that the next may
  // begin from afresh (a zstd frame); false for formats that have none.
  virtual bool between_units() const { return false; }
};

// Told of each fill a DecodingReader decodes: before it begins (`fill`
// counts the fills from the data's start), and what it took.
class FillWatcher {
 public:
  virtual void fill_begins(unsigned fill) = 0;
  virtual void fill_ended(size_t bytes, uint64_t ns, uint64_t read_ns, uint64_t read_bytes) = 0;

 protected:
  ~FillWatcher() = default;
};

// Each format's decoder, in a file of its own, built when its library is
// found; null when it cannot be set up.
std::unique_ptr<Decoder> make_zstd_decoder();
std::unique_ptr<Decoder> make_xz_decoder();
std::unique_ptr<Decoder> make_bzip2_decoder();
std::unique_ptr<Decoder> make_lz4_decoder();

// One decoder's pace, in order, told to the budget as a member's in-order
// reading tells it; it never starts a thread.
class PaceMeter final : public FillWatcher {
 public:
  void set_budget(ThreadBudget* budget) { policy_.set_budget(budget); }
  void fill_begins(unsigned) override {}
  void fill_ended(size_t bytes, uint64_t ns, uint64_t read_ns, uint64_t read_bytes) override {
    policy_.decoded_in_order(bytes, ns, read_ns, read_bytes);
  }

 private:
  ParallelPolicy policy_;
};

class DecodingReader final : public Reader {
 public:
  // A reader of `plain` through `decoder` (null: none can be had), on a
  // duplicate of its descriptor; `plain` is closed.  Null when the reader
  // cannot be set up.
  static std::unique_ptr<Reader> adopt(PlainFile& plain, std::unique_ptr<Decoder> decoder);
  ~DecodingReader() override;

  size_t read(char* out, size_t n) override;
  const char* error() const override { return error_; }
  bool error_drops_read() const override { return false; }
  int fd() const override { return fd_; }
  // Unless a watcher is told of the fills, one decoder's pace on this data
  // is measured for `budget`: entries decoded ahead ask it whether the
  // host outruns the decoder.
  void set_budget(ThreadBudget* budget) override;
  bool tap_input(InputTap* tap) override {
    tap_ = tap;
    return true;
  }

  // For a reader that hands units to other decoders: `watcher` (null: no
  // one) is told of every fill.
  void watch_fills(FillWatcher* watcher) { watcher_ = watcher; }
  bool watching_fills() const { return watcher_ != nullptr; }
  // While on, decoding stops at the next place between units (the data's
  // start counts), once all before it is read: read() is short, paused()
  // true and unit_at() where the next unit begins, until pause(false).
  // `anywhere`: it stops at the next fill's start instead, wherever that
  // is, for a reader that can take up from the last place between units
  // (boundary_at()) and drop the output given since.
  void pause_between_units(bool on, bool anywhere = false) {
    pause_ = on;
    pause_anywhere_ = on && anywhere;
    if (!on && paused_) declined_ = true;
    if (!on) paused_ = false;
  }
  bool paused() const { return paused_; }
  off_t unit_at() const { return file_at_ - static_cast<off_t>(in_.left); }
  // The last place between units decoding passed (the data's start, or
  // where it restarted, count), and the output decoded before it.
  off_t boundary_at() const { return boundary_at_; }
  uint64_t boundary_output() const { return boundary_output_; }
  // The data decoded from its start: by this reader, and by others before a restart.
  uint64_t output() const { return output_; }
  // Decoding starts anew with `decoder` at the unit that begins at `at`,
  // after `output` bytes of data, of which `skip` more, from `at` on, are
  // given out by others already and are decoded again and dropped: with
  // the file read and the output cut into fills at the same places as by
  // one reader that decoded all from the start, so that a fault ends the
  // data at the same byte.  False when the file cannot be read there
  // (error() tells).
  bool restart(off_t at, uint64_t output, std::unique_ptr<Decoder> decoder, uint64_t skip = 0);

 private:
  DecodingReader(int fd, std::unique_ptr<Decoder> decoder, unsigned char* input, unsigned char* fill)
      : fd_(fd), decoder_(std::move(decoder)), input_(input), fill_(fill) {}
  // Decodes the next fill into `out`: kFillSize bytes, fewer only where the
  // data ends or a fault is found (done_ is set then).
  size_t decode_fill(unsigned char* out);

  int fd_;                            // the file, owned
  std::unique_ptr<Decoder> decoder_;  // the format's decoder
  std::unique_ptr<unsigned char[]> input_;  // kInputSize bytes read from the file
  std::unique_ptr<unsigned char[]> fill_;   // kFillSize bytes of output for reads of less
  InputSpan in_;                      // what input_ holds that is not decoded yet
  bool input_ended_ = false;          // the file has been read to its end
  size_t fill_at_ = 0, fill_size_ = 0;  // fill_[fill_at_, fill_size_) not given out yet
  bool done_ = false;                 // the data ended or a fault was found
  const char* error_ = nullptr;       // the fault; null at a clean end
  off_t origin_ = 0;                  // where the data begins in the file
  off_t file_at_ = 0;                 // where the file's next read begins
  uint64_t output_ = 0;               // data decoded from its start (by this reader or others)
  size_t next_fill_ = kFillSize;      // room of the next fill (less after a restart)
  FillWatcher* watcher_ = nullptr;
  InputTap* tap_ = nullptr;           // told of each read from the file
  PaceMeter pace_meter_;              // watcher_ after set_budget(), if none was set
  bool pause_ = false;                // pause_between_units(true)
  bool pause_anywhere_ = false;       // ... with `anywhere`
  bool paused_ = false;
  bool at_start_ = true;              // nothing decoded yet: the data's start is between units
  bool declined_ = false;             // a pause here was ended: none again before the next step
  off_t boundary_at_ = 0;             // boundary_at()
  uint64_t boundary_output_ = 0;
  uint64_t skip_ = 0;                 // output still to drop after a restart
};

}  // namespace disc

#endif
