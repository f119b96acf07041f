#include "formats/unit_pool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/quiet_threads.h"
#include "base/scoped_lock.h"

namespace disc {

UnitBuffer::~UnitBuffer() { std::free(data_); }

bool UnitBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(data_, capacity);
  if (!grown) return false;
  data_ = static_cast<unsigned char*>(grown);
  capacity_ = capacity;
  return true;
}

void UnitBuffer::swap(UnitBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

namespace {

// The unit's bytes into `input`; false when the file no longer holds them.
bool read_unit(int fd, const Unit& unit, UnitBuffer& input) {
  const size_t size = static_cast<size_t>(unit.end - unit.begin);
  if (!input.reserve(size ? size : 1)) return false;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, input.data() + got, size - got, unit.begin + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  input.resize(size);
  return true;
}

}  // namespace

UnitPool::UnitPool(const UnitFormat& format, int fd, off_t file_size, const Unit& first, int slots, size_t largest)
    : format_(format), fd_(fd), file_size_(file_size), first_(first), largest_(largest), pid_(getpid()),
      slot_count_(slots), next_at_(first.begin), given_end_(first.begin) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&work_changed_, nullptr);
  pthread_cond_init(&slot_done_, nullptr);
}

std::unique_ptr<UnitPool> UnitPool::start(const UnitFormat& format, int fd, off_t file_size, const Unit& first,
                                          int threads, int least, size_t largest) {
  // One given out, one ready, one being found; the rest decoding.
  const int slots = threads + 2;
  std::unique_ptr<UnitPool> pool(new (std::nothrow) UnitPool(format, fd, file_size, first, slots, largest));
  if (!pool) return nullptr;
  pool->slots_.reset(new (std::nothrow) Slot[static_cast<size_t>(slots)]);
  pool->workers_.reset(new (std::nothrow) pthread_t[static_cast<size_t>(threads)]);
  if (!pool->slots_ || !pool->workers_) return nullptr;
  pool->worker_count_ = start_quiet_threads(pool->workers_.get(), 0, threads, run, pool.get());
  if (pool->worker_count_ < least) return nullptr;
  return pool;
}

UnitPool::~UnitPool() {
  if (getpid() != pid_) {
    // A forked child: no worker runs here, and one of the parent's may
    // have held the lock or been growing a buffer at the fork.
    for (int i = 0; slots_ && i < slot_count_; ++i) slots_[i].input.forget(), slots_[i].output.forget();
    return;
  }
  {
    Lock lock(&mutex_);
    quit_ = true;
    pthread_cond_broadcast(&work_changed_);
  }
  for (int i = 0; i < worker_count_; ++i) pthread_join(workers_[i], nullptr);
  pthread_cond_destroy(&slot_done_);
  pthread_cond_destroy(&work_changed_);
  pthread_mutex_destroy(&mutex_);
}

void* UnitPool::run(void* self) {
  static_cast<UnitPool*>(self)->work();
  return nullptr;
}

// A unit is taken by one worker at a time, in order: the next one begins
// where the last one found ends.
bool UnitPool::may_take() const {
  return !finding_ && !none_found_ && next_at_ < file_size_ && found_ < given_ + slot_count_;
}

void UnitPool::work() {
  const std::unique_ptr<UnitDecoder> decoder = format_.make_decoder();
  Lock lock(&mutex_);
  for (;;) {
    while (!quit_ && !may_take()) pthread_cond_wait(&work_changed_, &mutex_);
    if (quit_) return;
    const long index = found_++;
    Slot& s = slots_[index % slot_count_];
    const off_t at = next_at_;
    s.status = Status::kBusy;
    finding_ = true;
    pthread_mutex_unlock(&mutex_);
    Unit unit = first_;
    bool found = index == 0 || format_.find(fd_, at, file_size_, &unit);
    found = found && static_cast<uint64_t>(unit.end - unit.begin) <= largest_ &&
            (!unit.output_known || unit.output <= largest_) && read_unit(fd_, unit, s.input);
    pthread_mutex_lock(&mutex_);
    finding_ = false;
    if (!found) {
      none_found_ = true;
      s.status = Status::kFault;
      pthread_cond_broadcast(&slot_done_);
      continue;
    }
    s.unit = unit;
    next_at_ = unit.end;
    pthread_cond_broadcast(&work_changed_);  // the next unit may be found
    pthread_mutex_unlock(&mutex_);
    const bool good = decoder && decoder->decode(unit, s.input.data(), s.output, largest_);
    pthread_mutex_lock(&mutex_);
    s.status = good ? Status::kDone : Status::kFault;
    pthread_cond_broadcast(&slot_done_);
  }
}

UnitPool::Piece UnitPool::in_order() {
  finished_ = true;
  final_ = Piece();
  final_.kind = Kind::kInOrder;
  final_.at = given_end_;
  return final_;
}

UnitPool::Piece UnitPool::next() {
  if (finished_) return final_;
  if (getpid() != pid_) return in_order();  // a forked child: no workers, the lock not to be touched
  Lock lock(&mutex_);
  if (holding_) {
    holding_ = false;
    ++given_;
    pthread_cond_broadcast(&work_changed_);
  }
  if (stop_wanted_) return in_order();
  const Slot& s = slots_[given_ % slot_count_];
  for (;;) {
    if (given_ < found_ && (s.status == Status::kDone || s.status == Status::kFault)) break;
    if (given_ >= found_ && !finding_ && next_at_ >= file_size_) {
      finished_ = true;
      final_ = Piece();
      return final_;
    }
    pthread_cond_wait(&slot_done_, &mutex_);
  }
  if (s.status == Status::kFault) return in_order();
  holding_ = true;
  given_end_ = s.unit.end;
  Piece piece;
  piece.kind = Kind::kData;
  piece.data = s.output.data();
  piece.size = s.output.size();
  return piece;
}

}  // namespace disc
