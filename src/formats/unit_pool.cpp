#include "formats/unit_pool.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/clock.h"
#include "base/quiet_threads.h"
#include "base/scoped_lock.h"
#include "io/read_at.h"

namespace disc {

namespace {

std::atomic<uint64_t> merged{0};

// The unit's bytes into `input`; false when the file no longer holds them.
bool read_unit(int fd, const Unit& unit, UnitBuffer& input) {
  const size_t size = static_cast<size_t>(unit.end - unit.begin);
  if (!input.reserve(size ? size : 1) || read_at(fd, input.data(), size, unit.begin) != size) return false;
  input.resize(size);
  return true;
}

}  // namespace

uint64_t units_merged() { return merged.load(std::memory_order_relaxed); }

UnitPool::UnitPool(const UnitFormat& format, int fd, off_t file_size, const Unit& first, int slots, size_t largest)
    : format_(format), fd_(fd), file_size_(file_size), first_(first), largest_(largest), pid_(getpid()),
      slot_count_(slots), ahead_(slots), last_found_(first), resume_at_(first.resume >= 0 ? first.resume : first.begin) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&work_changed_, nullptr);
  pthread_cond_init(&slot_done_, nullptr);
}

std::unique_ptr<UnitPool> UnitPool::start(const UnitFormat& format, int fd, off_t file_size, const Unit& first,
                                          int threads, int least, size_t largest) {
  // One given out, one ready, one being found, the rest decoding, and a
  // few more ahead: units differ in their time (a frame of runs, one of
  // text), and a worker whose unit ends early takes the next rather than
  // waiting for the slowest to be given out (256 MiB of pzstd frames on 8
  // threads: 0.20 s with none ahead, 0.17 s with four).
  constexpr int kUnitsAhead = 4;
  const int slots = threads + 2 + kUnitsAhead;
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
// where the last one found ends.  A slot a dropped unit's worker still
// holds waits for it.
bool UnitPool::may_take() const {
  const Slot& next = slots_[found_ % slot_count_];
  return !taking_ended_ && !finding_ && !none_found_ && last_found_.end < file_size_ && found_ < given_ + ahead_ &&
         !next.held && !next.lent;
}

void UnitPool::limit_ahead(int units) {
  if (getpid() != pid_) return;
  Lock lock(&mutex_);
  ahead_ = units > 0 && units < slot_count_ ? units : slot_count_;
  pthread_cond_broadcast(&work_changed_);
}

// The slot being given out is not touched by the workers; the consumer
// notes where its output lies, to know it again when it comes back.
void UnitPool::lend(size_t size) {
  lent_out_ += size;
  Slot& s = slots_[given_ % slot_count_];
  s.loan_data = s.output.data();
  s.loan_size = s.output.size();
  if (getpid() != pid_) return;  // a forked child: no worker to keep from the slot
  Lock lock(&mutex_);
  s.lent += size;
}

bool UnitPool::give_back(const unsigned char* data, size_t size) {
  for (int i = 0; i < slot_count_; ++i) {
    Slot& s = slots_[i];
    if (data < s.loan_data || data >= s.loan_data + s.loan_size) continue;
    lent_out_ -= size;
    if (getpid() != pid_) return true;  // the lock may have been held at the fork
    Lock lock(&mutex_);
    s.lent -= size;
    if (!s.lent) {
      s.loan_data = nullptr, s.loan_size = 0;
      pthread_cond_broadcast(&work_changed_);  // its slot may be taken again
    }
    return true;
  }
  return false;
}

// Unit `index` really ends as `real` says, past where it was found to:
// the units found after it began inside it (or after a false end), and
// finding goes on from its real end.  Their workers, if still busy, see
// their slots dropped when they are done.
void UnitPool::drop_after(long index, const Unit& real) {
  for (long i = index + 1; i < found_; ++i) {
    Slot& s = slots_[i % slot_count_];
    s.dropped = s.held;
    s.status = Status::kFree;
  }
  found_ = index + 1;
  last_found_ = real;
  finding_ = none_found_ = false;
  pthread_cond_broadcast(&work_changed_);
}

namespace {

bool same_end(const Unit& a, const Unit& b) { return a.end == b.end && a.end_bit == b.end_bit; }

}  // namespace

void UnitPool::work() {
  const std::unique_ptr<UnitDecoder> decoder = format_.make_decoder(fd_, file_size_);
  Lock lock(&mutex_);
  for (;;) {
    while (!quit_ && !may_take()) pthread_cond_wait(&work_changed_, &mutex_);
    if (quit_) return;
    const long index = found_++;
    Slot& s = slots_[index % slot_count_];
    const Unit after = last_found_;
    s.status = Status::kBusy;
    s.held = true;
    finding_ = true;
    pthread_mutex_unlock(&mutex_);
    Unit unit = first_;
    bool found = index == 0 || format_.find_next(fd_, after, file_size_, &unit);
    // Its reading and decoding are timed, as one decoder's in order are,
    // by the worker's CPU time: where the threads outnumber the free CPUs,
    // a worker waits for one, which is no measure of one decoder.
    const uint64_t began = thread_cpu_ns();
    found = found && static_cast<uint64_t>(unit.end - unit.begin) <= largest_ &&
            (!unit.output_known || unit.output <= largest_) && read_unit(fd_, unit, s.input);
    const uint64_t read_ns = thread_cpu_ns() - began;
    pthread_mutex_lock(&mutex_);
    if (s.dropped) {  // a unit before it ended past `after`: another finds on
      s.held = s.dropped = false;
      pthread_cond_broadcast(&work_changed_);
      continue;
    }
    finding_ = false;
    if (!found) {
      none_found_ = true;
      s.held = false;
      s.status = Status::kFault;
      pthread_cond_broadcast(&slot_done_);
      continue;
    }
    s.unit = unit;
    last_found_ = unit;
    pthread_cond_broadcast(&work_changed_);  // the next unit may be found
    pthread_mutex_unlock(&mutex_);
    Unit decoded = unit;
    const uint64_t decode_began = thread_cpu_ns();
    const bool good = decoder && decoder->decode(unit, s.input.data(), s.output, largest_, &decoded);
    const uint64_t took = read_ns + thread_cpu_ns() - decode_began;
    pthread_mutex_lock(&mutex_);
    s.decode_ns = took;
    s.held = false;
    if (s.dropped) {
      s.dropped = false;
      pthread_cond_broadcast(&work_changed_);
      continue;
    }
    s.unit = decoded;
    s.merged = good && !same_end(decoded, unit);
    if (s.merged) drop_after(index, decoded);
    s.status = good ? Status::kDone : Status::kFault;
    pthread_cond_broadcast(&slot_done_);
  }
}

UnitPool::Piece UnitPool::in_order() {
  finished_ = true;
  final_ = Piece();
  // Nothing is left for one decoder where the units given out end the
  // file (a forked child that was given the last one, and then stops).
  if (resume_at_ >= file_size_ && resume_skip_ == 0) return final_;
  final_.kind = Kind::kInOrder;
  final_.at = resume_at_;
  final_.skip = resume_skip_;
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
  // Stopped where one decoder can go on, the units taken already are still
  // given out: decoded, or being decoded, they are not to be decoded again.
  if (stop_wanted_ && resume_skip_ == 0) taking_ended_ = true;
  const Slot& s = slots_[given_ % slot_count_];
  for (;;) {
    if (given_ < found_ && (s.status == Status::kDone || s.status == Status::kFault)) break;
    if (given_ >= found_ && !finding_ && last_found_.end >= file_size_) {
      if (!format_.may_end_data(last_found_)) return in_order();  // one decoder reports the cut
      finished_ = true;
      final_ = Piece();
      return final_;
    }
    if (given_ >= found_ && taking_ended_) return in_order();
    pthread_cond_wait(&slot_done_, &mutex_);
  }
  if (s.status == Status::kFault || !format_.follows(s.unit, &check_state_)) return in_order();
  holding_ = true;
  if (s.merged) merged.fetch_add(1, std::memory_order_relaxed);
  // After a unit that one decoder begins at the start of what holds it
  // (a bzip2 block, in its stream), its output is given again and dropped.
  const off_t resume = s.unit.resume >= 0 ? s.unit.resume : s.unit.end;
  if (resume != resume_at_) resume_at_ = resume, resume_skip_ = 0;
  if (resume < s.unit.end) resume_skip_ += s.output.size();
  Piece piece;
  piece.kind = Kind::kData;
  piece.data = s.output.data();
  piece.size = s.output.size();
  piece.decode_ns = s.decode_ns;
  return piece;
}

}  // namespace disc
