#include "ahead/read_ahead.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/quiet_threads.h"
#include "base/scoped_lock.h"

namespace disc {
namespace {

constexpr size_t kPageSize = 4096;

}  // namespace

ReadAhead::ReadAhead() {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&work_changed_, nullptr);
  pthread_cond_init(&ring_changed_, nullptr);
  InstanceList<ReadAhead>::add(this);
}

ReadAhead::~ReadAhead() {
  InstanceList<ReadAhead>::remove(this);
  bool join = false;
  {
    Lock lock(&mutex_);
    quit_ = true;
    join = running_;
    pthread_cond_signal(&work_changed_);
  }
  if (join) pthread_join(worker_, nullptr);
  close_cache_fd();
  std::free(buffers_);
  pthread_cond_destroy(&ring_changed_);
  pthread_cond_destroy(&work_changed_);
  pthread_mutex_destroy(&mutex_);
}

bool ReadAhead::ensure_worker() {
  if (running_) return true;
  InstanceList<ReadAhead>::handle_forks();
  // Page-aligned: the kernel copies into a misaligned buffer several
  // times slower.
  if (!buffers_) buffers_ = static_cast<char*>(std::aligned_alloc(kPageSize, kChunks * kChunkSize));
  if (!buffers_) return false;
  worker_started_ = false;
  running_ = start_quiet_threads(&worker_, 0, 1, run, this) == 1;
  return running_;
}

void ReadAhead::clear_ring() {
  fill_at_ = take_at_ = ready_ = 0;
  holding_ = false;
  at_end_ = false;
}

bool ReadAhead::start(Reader* reader) {
  Lock lock(&mutex_);
  if (!ensure_worker()) return false;
  clear_ring();
  reader_ = reader;
  caching_ = false;
  pthread_cond_signal(&work_changed_);
  return true;
}

bool ReadAhead::start_caching(Reader* reader, off_t size) {
  Lock lock(&mutex_);
  // A description of its own: the worker's reads then neither move the
  // caller's offset nor confuse the kernel's own read-ahead for it.
  char path[64];
  name_of_descriptor(reader->fd(), path);
  cache_fd_ = open(path, O_RDONLY | O_CLOEXEC);
  if (cache_fd_ < 0) return false;
  if (!ensure_worker()) {
    close_cache_fd();
    return false;
  }
  clear_ring();
  reader_ = reader;
  caching_ = true;
  cache_at_ = caller_at_ = next_tell_ = 0;
  cache_end_ = size;
  reader->watch(this);
  pthread_cond_signal(&work_changed_);
  return true;
}

// In the caller's thread, before each read from the plain file: the
// worker hears of the caller's progress every half of kCacheAhead.
bool ReadAhead::reached(long long offset, int* error) {
  if (fault_) {  // a forked child that cannot read apart reads no more
    *error = fault_;
    return false;
  }
  if (offset < next_tell_) return true;
  next_tell_ = offset + kCacheAhead / 2;
  Lock lock(&mutex_);
  caller_at_ = offset;
  if (ensure_worker()) pthread_cond_signal(&work_changed_);
  return true;
}

void ReadAhead::close_cache_fd() {
  if (cache_fd_ >= 0) close(cache_fd_);
  cache_fd_ = -1;
  caching_ = false;
}

Chunk ReadAhead::next() {
  // The host's own time for the chunk before, its waits left out, per
  // MiB.  Chunks lent are often shorter than kChunkSize (a unit's output
  // to its end): each of a good size counts, so that a host that slows
  // down is seen while the threads' output is lent.
  const uint64_t called_at = now_ns();
  if (given_at_ns_ && given_size_ >= kChunkSize / 16) {
    const uint64_t sample = (called_at - given_at_ns_) * kChunkSize / given_size_;
    const uint64_t average = pace_.ns_per_mib.load(std::memory_order_relaxed);
    pace_.ns_per_mib.store(average ? (3 * average + sample) / 4 : std::max<uint64_t>(sample, 1),
                           std::memory_order_relaxed);
  }
  const Chunk chunk = take();
  given_at_ns_ = now_ns();
  given_size_ = chunk.size;
  return chunk;
}

Chunk ReadAhead::take() {
  Lock lock(&mutex_);
  if (holding_) {
    release_held();
    pthread_cond_signal(&work_changed_);
  }
  ensure_worker();  // in a forked child, a worker of its own
  while (ready_ == 0) {
    if (fault_) return Chunk{nullptr, 0, true};  // after what was read before
    // A host that keeps up with the reading finds the ring empty and the
    // worker not at work: it reads the chunk itself rather than wait for
    // the worker to wake (or, with no worker to be had, at all).
    if (can_fill()) fill_one();
    else pthread_cond_wait(&ring_changed_, &mutex_);  // the worker is reading it
  }
  const int at = take_at_;
  take_at_ = (take_at_ + 1) % kChunks;
  --ready_;
  holding_ = true;
  const char* data = lent_[at] ? lent_[at] : buffers_ + static_cast<size_t>(at) * kChunkSize;
  return Chunk{data, sizes_[at], lasts_[at]};
}

void ReadAhead::release_held() {
  holding_ = false;
  const int held = (take_at_ + kChunks - 1) % kChunks;
  if (!lent_[held]) return;
  taken_data_[taken_] = lent_[held];
  taken_size_[taken_++] = sizes_[held];
  lent_[held] = nullptr;
}

void ReadAhead::resume() {
  Lock lock(&mutex_);
  if (holding_) release_held();
  at_end_ = false;
  pthread_cond_signal(&work_changed_);
}

const char* ReadAhead::fault() const { return fault_ ? std::strerror(fault_) : nullptr; }

void ReadAhead::stop() {
  Lock lock(&mutex_);
  Reader* reader = reader_;
  if (reader_) reader_->watch(nullptr);
  reader_ = nullptr;
  fault_ = 0;
  while (busy_) pthread_cond_wait(&ring_changed_, &mutex_);
  // Every chunk lent, taken or not, goes back before the reader goes.
  if (reader)
    for (int i = 0; i < taken_; ++i) reader->give_back(taken_data_[i], taken_size_[i]);
  taken_ = 0;
  for (int i = 0; i < kChunks; ++i) {
    if (lent_[i] && reader) reader->give_back(lent_[i], sizes_[i]);
    lent_[i] = nullptr;
  }
  close_cache_fd();
  clear_ring();
}

void* ReadAhead::run(void* self) {
  static_cast<ReadAhead*>(self)->work();
  return nullptr;
}

bool ReadAhead::can_fill() const {
  if (!reader_ || at_end_ || busy_ || fork_pending_ || fault_) return false;
  if (caching_) return cache_at_ < cache_end_ && cache_at_ < caller_at_ + kCacheAhead;
  return ready_ + holding_ < kChunks;
}

// A chunk whose last byte is in memory is taken to be there whole (the
// kernel reads ahead in order); any other is read, into the ring, which
// nobody takes from: the point is the page cache.  A cached file costs one
// small read per chunk, and no copy that would take memory bandwidth from
// the caller's own reading.
void ReadAhead::cache_one() {
  const off_t at = cache_at_;
  const int fd = cache_fd_;
  const off_t size = std::min(static_cast<off_t>(kChunkSize), cache_end_ - at);
  busy_ = true;
  pthread_mutex_unlock(&mutex_);
  char last = 0;
  iovec probe = {&last, 1};
  if (preadv2(fd, &probe, 1, at + size - 1, RWF_NOWAIT) != 1) pread(fd, buffers_, static_cast<size_t>(size), at);
  pthread_mutex_lock(&mutex_);
  busy_ = false;
  cache_at_ = at + size;
  pthread_cond_broadcast(&ring_changed_);  // no read is going on
}

void ReadAhead::fill_one() {
  const int at = fill_at_;
  Reader* reader = reader_;
  // The reader is called by one thread at a time: the one that reads.
  const char* back_data[kChunks];
  size_t back_size[kChunks];
  const int back = taken_;
  std::copy(taken_data_, taken_data_ + back, back_data);
  std::copy(taken_size_, taken_size_ + back, back_size);
  taken_ = 0;
  busy_ = true;
  pthread_mutex_unlock(&mutex_);
  for (int i = 0; i < back; ++i) reader->give_back(back_data[i], back_size[i]);
  const char* lent = nullptr;
  size_t got = reader->lend(kChunkSize, &lent);
  size_t want = kChunkSize;
  if (!lent) {
    if (got) want = got;  // what is copied before the rest may be lent
    got = reader->read(buffers_ + static_cast<size_t>(at) * kChunkSize, want);
  }
  pthread_mutex_lock(&mutex_);
  busy_ = false;
  if (reader_ != reader) {  // stopped meanwhile: given back now, as stop() did the rest
    if (lent) reader->give_back(lent, got);
  } else {
    sizes_[at] = got;
    lent_[at] = lent;
    lasts_[at] = !lent && got < want;
    at_end_ = lasts_[at];
    fill_at_ = (fill_at_ + 1) % kChunks;
    if (fill_at_ == 0) pace_.ring_warm.store(true, std::memory_order_relaxed);
    ++ready_;
  }
  pthread_cond_broadcast(&ring_changed_);  // a chunk is ready, or no read is going on
  pthread_cond_signal(&work_changed_);
}

void ReadAhead::work() {
  Lock lock(&mutex_);
  worker_started_ = true;
  pthread_cond_broadcast(&ring_changed_);
  for (;;) {
    while (!quit_ && !can_fill()) pthread_cond_wait(&work_changed_, &mutex_);
    if (quit_) return;
    if (caching_) cache_one();
    else fill_one();
  }
}

void ReadAhead::before_fork(ReadAhead* ra) {
  pthread_mutex_lock(&ra->mutex_);
  ra->fork_pending_ = true;
  // A worker still starting may hold the allocator's locks (a sanitizer's
  // does not let go of them for a fork), and a reading one the file.
  while (ra->busy_ || (ra->running_ && !ra->worker_started_)) pthread_cond_wait(&ra->ring_changed_, &ra->mutex_);
  ra->fork_fd_ = -1;
  if (ra->reader_) {  // also in a child whose own worker has not started yet
    ra->fork_fd_ = ra->reader_->fd();
    ra->fork_offset_ = lseek(ra->fork_fd_, 0, SEEK_CUR);
    name_of_descriptor(ra->fork_fd_, ra->fork_path_);
  }
}

void ReadAhead::after_fork_in_parent(ReadAhead* ra) {
  ra->fork_pending_ = false;
  pthread_cond_signal(&ra->work_changed_);
  pthread_mutex_unlock(&ra->mutex_);
}

// Only calls that are safe in the child of a threaded process.  The
// parent's worker is gone; the ring and the reader are as it left them
// between two reads.  The file being read shares its offset with the
// parent: it is opened anew at the same offset, under the same number.
void ReadAhead::after_fork_in_child(ReadAhead* ra) {
  pthread_mutex_init(&ra->mutex_, nullptr);
  pthread_cond_init(&ra->work_changed_, nullptr);
  pthread_cond_init(&ra->ring_changed_, nullptr);
  ra->running_ = false;
  ra->fork_pending_ = false;
  if (ra->fork_fd_ < 0) return;
  // Read on the parent's offset, the two would take bytes from each
  // other: if the file cannot be had anew, nothing more is read here.
  const int fd = ra->fork_offset_ < 0 ? -1 : open(ra->fork_path_, O_RDONLY);
  const bool apart = fd >= 0 && lseek(fd, ra->fork_offset_, SEEK_SET) == ra->fork_offset_ &&
                     dup2(fd, ra->fork_fd_) == ra->fork_fd_;
  if (!apart) ra->fault_ = errno ? errno : EBADF;
  if (fd >= 0) close(fd);
}

}  // namespace disc
