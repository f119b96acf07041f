#include "formats/unit_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "base/clock.h"
#include "base/tuning.h"

namespace disc {
namespace {

// The most output one unit may decode to on the threads, and so roughly
// the memory each slot holds: a file's writer that cuts it for threads
// writes units of a few MiB; a larger one is decoded in order.
constexpr size_t kLargestUnit = 64 << 20;
// A smaller file is decoded in order: its threads would hardly start
// before it ends.
constexpr off_t kSmallestSplit = 256 << 10;

PaceSetting unit_pace_setting;
off_t smallest_split = kSmallestSplit;
std::atomic<uint64_t> from_threads{0};

class UnitReader final : public Reader, FillWatcher {
 public:
  UnitReader(std::unique_ptr<Reader> in_order, std::unique_ptr<Decoder> (*make)(), std::unique_ptr<UnitFormat> units,
             int threads, bool within)
      : in_order_reader_(std::move(in_order)), in_order_(static_cast<DecodingReader*>(in_order_reader_.get())),
        make_(make), units_(std::move(units)), within_(within) {
    struct stat st;
    file_size_ = fstat(in_order_->fd(), &st) == 0 ? st.st_size : 0;
    policy_.set_threads(threads);
    policy_.set_pace(&unit_pace_setting);
    if (threads >= kMinParallelThreads && file_size_ >= smallest_split) in_order_->watch_fills(this);
  }
  ~UnitReader() override { end_pool(); }

  size_t read(char* out, size_t n) override;
  size_t lend(size_t n, const char** data) override;
  void give_back(const char* data, size_t size) override;
  const char* error() const override { return pool_ || ended_ ? nullptr : in_order_->error(); }
  bool error_drops_read() const override { return false; }
  int fd() const override { return in_order_->fd(); }
  // Only while no unit can go to the threads (which read the file with
  // pread, each its own units).
  bool tap_input(InputTap* tap) override { return !in_order_->watching_fills() && in_order_->tap_input(tap); }
  void set_budget(ThreadBudget* budget) override {
    in_order_->set_budget(budget);  // measures for the budget where this reader does not
    policy_.set_budget(budget);
    // A file whose first units are found at its start may go to the
    // threads at once, none of it decoded in order first.
    const bool large = file_size_ >= smallest_split;
    Unit first;
    policy_.new_member(large, false, large && units_ahead(in_order_->unit_at(), &first));
  }

  // In order, at each fill: whether to hand over to the threads at the
  // next unit's start.
  void fill_begins(unsigned fill) override {
    if (parallel_off_) return;
    threads_ = policy_.threads_to_start(fill);
    in_order_->pause_between_units(threads_ > 0 && !(within_ && in_order_->boundary_at() == declined_at_), within_);
  }
  void fill_ended(size_t bytes, uint64_t ns, uint64_t read_ns, uint64_t read_bytes) override {
    policy_.decoded_in_order(bytes, ns, read_ns, read_bytes);
  }

 private:
  bool units_ahead(off_t at, Unit* first) const;
  bool start_pool();
  size_t from_pool(char* out, size_t n);
  void judge();
  void next_piece();
  // The workers are done; a pool whose output is on loan is kept until it
  // is all given back.
  void end_pool() {
    if (!pool_) return;
    if (pool_->lent_out()) retired_ = std::move(pool_);
    pool_.reset();
    policy_.phase_ended();
  }

  std::unique_ptr<Reader> in_order_reader_;  // owns the descriptor; outlives the pool
  DecodingReader* const in_order_;
  std::unique_ptr<Decoder> (*const make_)();
  const std::unique_ptr<UnitFormat> units_;
  const bool within_;           // the threads may take over within a stream
  off_t file_size_ = 0;
  off_t declined_at_ = -1;      // threads are not started again from here
  ParallelPolicy policy_;
  int threads_ = 0;             // what the policy said at the last fill
  bool parallel_off_ = false;   // threads could not be had: in order to the end
  std::unique_ptr<UnitPool> pool_;
  std::unique_ptr<UnitPool> retired_;  // an ended pool's, whose output is still on loan
  bool stopping_ = false;       // the pool was told to stop
  UnitPool::Piece piece_;       // the unit being given out
  size_t piece_at_ = 0;
  uint64_t output_ = 0;         // data given out from the start
  uint64_t drop_ = 0;           // the threads' output given out in order already
  bool ended_ = false;          // the threads gave the last unit, and the file ended
};

// Whether the unit `first` found at `at` has more after it than an empty
// one that ends the file, and is not too large for the threads.
bool UnitReader::units_ahead(off_t at, Unit* first) const {
  const int fd = in_order_->fd();
  Unit second;
  return at < file_size_ && at != declined_at_ && units_->find(fd, at, file_size_, first) &&
         first->end < file_size_ && static_cast<uint64_t>(first->end - first->begin) <= kLargestUnit &&
         (!first->output_known || first->output <= kLargestUnit) &&
         // (one not found is a fault the threads hand back at)
         !(units_->find_next(fd, *first, file_size_, &second) && second.output_known && second.output == 0 &&
           second.end >= file_size_);
}

// At a unit's start (or within the stream after boundary_at()), with units
// ahead: the workers decode from there.
bool UnitReader::start_pool() {
  const off_t at = within_ ? in_order_->boundary_at() : in_order_->unit_at();
  const int fd = in_order_->fd();
  Unit first;
  if (retired_) return false;  // not while the last pool's output is on loan
  if (!units_ahead(at, &first)) {
    declined_at_ = at;  // so that each fill does not look again
    return false;
  }
  pool_ = UnitPool::start(*units_, fd, file_size_, first, threads_, kMinParallelThreads, kLargestUnit);
  if (!pool_) {
    parallel_off_ = true;
    return false;
  }
  policy_.phase_started();
  if (policy_.awaiting_judgement()) pool_->limit_ahead(threads_);
  stopping_ = false;
  output_ = in_order_->output();
  drop_ = within_ ? output_ - in_order_->boundary_output() : 0;
  piece_ = UnitPool::Piece();
  piece_at_ = 0;
  return true;
}

// Whether the threads go on, asked at each unit; and at each read while
// they started unmeasured, so that a host no faster than one decoder
// stops them soon.  Until then they take no more units than they are.
void UnitReader::judge() {
  if (stopping_) return;
  const bool awaiting = policy_.awaiting_judgement();
  if (!policy_.keep_parallel(static_cast<unsigned>(output_ / kFillSize))) {
    pool_->stop();
    stopping_ = true;
  } else if (awaiting && !policy_.awaiting_judgement()) {
    pool_->limit_ahead(0);
  }
}

// The next unit from the threads, its output given out already dropped;
// or their end, or the hand-back to decoding in order.
void UnitReader::next_piece() {
  judge();
  piece_ = pool_->next();
  piece_at_ = 0;
  switch (piece_.kind) {
    case UnitPool::Kind::kData:
      policy_.decoded_by_one_thread(piece_.size, piece_.decode_ns);
      piece_at_ = static_cast<size_t>(std::min<uint64_t>(drop_, piece_.size));
      drop_ -= piece_at_;
      output_ += piece_.size - piece_at_;
      from_threads.fetch_add(1, std::memory_order_relaxed);
      break;
    case UnitPool::Kind::kEnd:
      end_pool();
      ended_ = true;
      break;
    case UnitPool::Kind::kInOrder: {
      // One decoder from back.at, where the data so far was output_ +
      // drop_ - back.skip bytes (drop_: given out in order before the
      // threads reached it), decodes again and drops what is given out,
      // then gives the rest.
      const UnitPool::Piece back = piece_;
      end_pool();
      declined_at_ = back.at;  // the threads found a fault after it, or stopped there
      in_order_->restart(back.at, output_ + drop_ - back.skip, make_(), back.skip - drop_);
      drop_ = 0;
      piece_ = UnitPool::Piece();
      break;
    }
  }
}

// The threads' units, until they end or hand back to decoding in order.
size_t UnitReader::from_pool(char* out, size_t n) {
  const uint64_t began = now_ns();
  if (policy_.awaiting_judgement()) judge();
  size_t got = 0;
  while (got < n && pool_) {
    if (piece_at_ == piece_.size) {
      next_piece();
      continue;
    }
    const size_t take = std::min(n - got, piece_.size - piece_at_);
    std::memcpy(out + got, piece_.data + piece_at_, take);
    piece_at_ += take;
    got += take;
  }
  policy_.decoded_in_parallel(got, now_ns() - began);
  return got;
}

// A unit's output is lent where the worker wrote it, so that the reading
// ring neither copies it nor waits for a copy.
size_t UnitReader::lend(size_t n, const char** data) {
  *data = nullptr;
  const uint64_t began = now_ns();
  if (pool_ && policy_.awaiting_judgement()) judge();
  while (pool_ && piece_at_ == piece_.size) next_piece();
  if (!pool_) return 0;  // in order: read() gives the data
  const size_t take = std::min(n, piece_.size - piece_at_);
  *data = reinterpret_cast<const char*>(piece_.data + piece_at_);
  pool_->lend(take);
  piece_at_ += take;
  policy_.decoded_in_parallel(take, now_ns() - began);
  return take;
}

void UnitReader::give_back(const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if (pool_ && pool_->give_back(bytes, size)) return;
  if (retired_ && retired_->give_back(bytes, size) && !retired_->lent_out()) retired_.reset();
}

size_t UnitReader::read(char* out, size_t n) {
  size_t got = 0;
  while (got < n && !ended_) {
    if (pool_) {
      got += from_pool(out + got, n - got);
      continue;
    }
    got += in_order_->read(out + got, n - got);
    if (got == n || !in_order_->paused()) break;
    if (!start_pool()) in_order_->pause_between_units(false);
  }
  return got;
}

}  // namespace

std::unique_ptr<Reader> open_unit_reader(PlainFile& plain, std::unique_ptr<Decoder> (*make)(),
                                         std::unique_ptr<UnitFormat> units, int threads) {
  std::unique_ptr<Reader> in_order = DecodingReader::adopt(plain, make());
  if (!in_order || !units) return in_order;
  const bool within = units->resumes_at_holder();
  std::unique_ptr<Reader> reader(
      new (std::nothrow) UnitReader(std::move(in_order), make, std::move(units), threads, within));
  return reader;
}

void set_unit_pace(PaceSetting pace, off_t smallest) {
  unit_pace_setting = pace;
  smallest_split = smallest < 0 ? kSmallestSplit : smallest;
}

uint64_t units_from_threads() { return from_threads.load(std::memory_order_relaxed); }

}  // namespace disc
