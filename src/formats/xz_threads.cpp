#include "formats/xz_threads.h"

#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/clock.h"
#include "base/tuning.h"
#include "io/page_cache.h"

namespace disc {
namespace {

// Output decoded on threads past which they stay to the file's end even
// where the policy would take them back: decoding it all again on one
// thread would cost more (a few tenths of a second) than they do.
constexpr uint64_t kBackInOrderMost = 32 << 20;
// The end of a file read for its last stream's footer, with the stream
// padding before it; and the largest index read (one of more blocks than
// that holds is taken to hold several).
constexpr size_t kTailSize = 4096;
constexpr uint64_t kIndexMost = 1 << 20;
constexpr unsigned char kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};

std::atomic<const PaceSetting*> pace_for_tests{nullptr};
std::atomic<uint64_t> count_threaded{0}, count_back{0}, count_forked{0};

bool pread_all(int fd, void* out, size_t n, off_t at) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (n) {
    const ssize_t got = ::pread(fd, bytes, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got, n -= static_cast<size_t>(got), at += got;
  }
  return true;
}

class XzThreadsReader final : public Reader {
 public:
  XzThreadsReader(int fd, off_t size, int threads, std::unique_ptr<Decoder> decoder, unsigned char* input,
                  unsigned char* fill)
      : fd_(fd), size_(size), decoder_(std::move(decoder)), input_(input), fill_(fill) {
    policy_.set_threads(threads);
    policy_.set_pace(pace_for_tests.load(std::memory_order_relaxed));
    const double cached = cached_share(fd, 0, std::min<off_t>(size, static_cast<off_t>(kInputWindow)));
    from_device_ = cached >= 0 && cached < 0.5;
  }
  ~XzThreadsReader() override {
    retire();
    ::close(fd_);
  }

  size_t read(char* out, size_t n) override;
  const char* error() const override { return error_; }
  bool error_drops_read() const override { return false; }
  int fd() const override { return fd_; }
  void set_budget(ThreadBudget* budget) override {
    budget_ = budget;
    policy_.set_budget(budget);
    // Its blocks are listed by its index: the threads may start at its
    // first byte, with nothing decoded in order first and then again.
    policy_.new_member(true, from_device_, true);
  }

 private:
  // The policy asked, at a fill's start, whether the threads start or stop.
  void begin_fill();
  // Decoding starts anew from the file's first byte, on `threads` (0: on
  // one), the output given so far decoded again and dropped.  False, with
  // the decoder as it was, when the new one cannot be set up.
  bool start_anew(int threads);
  // Decodes the next fill into `out`: kFillSize bytes, fewer only where
  // the data ends or a fault is found (done_ is set then).
  size_t decode_fill(unsigned char* out);
  // The decoder ended: liblzma's threads joined, the budget told.  Not in
  // a forked child, for the parent's threads: it would wait for them.
  void retire();
  bool forked() const { return threaded_ && getpid() != made_by_; }

  int fd_;                            // the file, owned
  off_t size_;                        // ... its size when opened
  std::unique_ptr<Decoder> decoder_;  // the decoder now, null once done
  std::unique_ptr<unsigned char[]> input_;  // kInputSize bytes read from the file
  std::unique_ptr<unsigned char[]> fill_;   // kFillSize bytes of output for reads of less
  InputSpan in_;                      // what input_ holds that is not decoded yet
  off_t file_at_ = 0;                 // where the next read of the file begins
  bool input_ended_ = false;          // the file has been read to its end
  size_t fill_at_ = 0, fill_size_ = 0;  // fill_[fill_at_, fill_size_) not given out yet
  bool done_ = false;                 // the data ended or a fault was found
  const char* error_ = nullptr;       // the fault; null at a clean end
  uint64_t read_ns_ = 0, read_bytes_ = 0;  // the file's reads in the fill

  ParallelPolicy policy_;
  ThreadBudget* budget_ = nullptr;
  bool from_device_ = false;          // the file's bytes were not in the page cache
  unsigned fills_ = 0;                // fills given since the file's start
  uint64_t given_ = 0;                // ... their output
  bool threaded_ = false;             // decoder_ is liblzma's threaded one
  pid_t made_by_ = 0;                 // ... made in this process
  bool phase_open_ = false;           // the budget holds the threads as ours
  bool stay_in_order_ = false;        // the threads are not to start again
  bool stay_threaded_ = false;        // ... nor to stop
};

size_t XzThreadsReader::read(char* out, size_t n) {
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
    begin_fill();
    if (done_) break;
    const uint64_t began = now_ns();
    read_ns_ = read_bytes_ = 0;
    size_t size;
    if (n - got >= kFillSize) {
      size = decode_fill(reinterpret_cast<unsigned char*>(out + got));
      got += size;
    } else {
      fill_at_ = 0;
      fill_size_ = size = decode_fill(fill_.get());
    }
    const uint64_t ns = now_ns() - began;
    if (threaded_) policy_.decoded_in_parallel(size, ns);
    else policy_.decoded_in_order(size, ns, read_ns_, read_bytes_);
    ++fills_;
    given_ += size;
    if (done_) retire();
  }
  return got;
}

void XzThreadsReader::begin_fill() {
  if (forked()) {
    count_forked.fetch_add(1, std::memory_order_relaxed);
    stay_in_order_ = true;
    if (!start_anew(0)) {
      retire();
      error_ = "cannot allocate memory (LZMA_MEM_ERROR)";
      done_ = true;
    }
    return;
  }
  if (!threaded_) {
    if (stay_in_order_) return;
    const int threads = policy_.threads_to_start(fills_);
    // The output given is decoded again on the threads: worth it only
    // where what is left gains more than that costs.
    const uint64_t taken = static_cast<uint64_t>(file_at_) - in_.left;
    if (threads < 2 || (static_cast<uint64_t>(size_) - taken) * static_cast<uint64_t>(threads - 1) <= taken) return;
    if (!start_anew(threads)) {
      stay_in_order_ = true;
      return;
    }
    policy_.phase_started();
    phase_open_ = true;
    count_threaded.fetch_add(1, std::memory_order_relaxed);
  } else if (!stay_threaded_ && !policy_.keep_parallel(fills_)) {
    if (given_ > kBackInOrderMost || !start_anew(0)) {
      stay_threaded_ = true;
      return;
    }
    count_back.fetch_add(1, std::memory_order_relaxed);
  }
}

bool XzThreadsReader::start_anew(int threads) {
  std::unique_ptr<Decoder> next = threads ? make_xz_threaded_decoder(threads, budget_ ? budget_->memory_for_threads() : 0)
                                          : make_xz_decoder();
  if (!next) return false;
  retire();
  decoder_ = std::move(next);
  threaded_ = threads > 0;
  made_by_ = getpid();
  file_at_ = 0;
  in_ = InputSpan();
  input_ended_ = false;
  // The same fills as before, so that the data goes on at a fill's start.
  for (uint64_t again = 0; again < given_ && !done_;) again += decode_fill(fill_.get());
  if (done_) retire();
  return true;
}

size_t XzThreadsReader::decode_fill(unsigned char* out) {
  OutputSpan room{out, kFillSize};
  while (room.left && !done_) {
    if (!in_.left && !input_ended_) {
      const uint64_t began = now_ns();
      const ssize_t n = ::pread(fd_, input_.get(), kInputSize, file_at_);
      read_ns_ += now_ns() - began;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = std::strerror(errno);
        done_ = true;
        break;
      }
      file_at_ += n;
      read_bytes_ += static_cast<uint64_t>(n);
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

void XzThreadsReader::retire() {
  if (forked()) (void)decoder_.release();  // its memory stays the parent's copy
  decoder_.reset();
  threaded_ = false;
  if (phase_open_) policy_.phase_ended();
  phase_open_ = false;
}

}  // namespace

bool xz_blocks_for_threads(int fd, off_t size) {
  unsigned char head[sizeof kXzMagic];
  if (size < static_cast<off_t>(2 * LZMA_STREAM_HEADER_SIZE) || !pread_all(fd, head, sizeof head, 0) ||
      std::memcmp(head, kXzMagic, sizeof head) != 0)
    return false;
  unsigned char tail[kTailSize];
  const size_t tail_size = static_cast<size_t>(std::min<off_t>(size, static_cast<off_t>(kTailSize)));
  if (!pread_all(fd, tail, tail_size, size - static_cast<off_t>(tail_size))) return false;
  size_t end = tail_size;  // past the stream padding, in words of four zero bytes
  while (end >= 4 && !tail[end - 1] && !tail[end - 2] && !tail[end - 3] && !tail[end - 4]) end -= 4;
  lzma_stream_flags footer;
  if (end < LZMA_STREAM_HEADER_SIZE || lzma_stream_footer_decode(&footer, tail + end - LZMA_STREAM_HEADER_SIZE) != LZMA_OK)
    return false;
  const off_t footer_at = size - static_cast<off_t>(tail_size - end) - LZMA_STREAM_HEADER_SIZE;
  const off_t index_at = footer_at - static_cast<off_t>(footer.backward_size);
  if (index_at < static_cast<off_t>(LZMA_STREAM_HEADER_SIZE)) return false;
  if (footer.backward_size > kIndexMost) return true;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[footer.backward_size]);
  if (!bytes || !pread_all(fd, bytes.get(), footer.backward_size, index_at)) return false;
  lzma_index* index = nullptr;
  uint64_t memory = UINT64_MAX;
  size_t at = 0;
  if (lzma_index_buffer_decode(&index, &memory, nullptr, bytes.get(), &at, footer.backward_size) != LZMA_OK)
    return false;
  const lzma_vli blocks = lzma_index_block_count(index);
  const lzma_vli stream_size = lzma_index_file_size(index);
  lzma_index_end(index, nullptr);
  const off_t stream_end = footer_at + static_cast<off_t>(LZMA_STREAM_HEADER_SIZE);
  return blocks >= 2 || static_cast<lzma_vli>(stream_end) > stream_size;
}

std::unique_ptr<Reader> open_xz_threads_reader(int fd, off_t size, int threads) {
  std::unique_ptr<Decoder> decoder = make_xz_decoder();
  std::unique_ptr<unsigned char[]> input(new (std::nothrow) unsigned char[kInputSize]);
  std::unique_ptr<unsigned char[]> fill(new (std::nothrow) unsigned char[kFillSize]);
  std::unique_ptr<Reader> reader;
  if (decoder && input && fill)
    reader.reset(new (std::nothrow)
                     XzThreadsReader(fd, size, threads, std::move(decoder), input.release(), fill.release()));
  if (!reader) ::close(fd);
  return reader;
}

void set_xz_pace(const PaceSetting* pace) { pace_for_tests.store(pace, std::memory_order_relaxed); }

XzThreadCounts xz_thread_counts() {
  XzThreadCounts counts;
  counts.threaded = count_threaded.load(std::memory_order_relaxed);
  counts.back_in_order = count_back.load(std::memory_order_relaxed);
  counts.forked = count_forked.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace disc
