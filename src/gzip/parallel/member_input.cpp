#include "gzip/parallel/member_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/scoped_lock.h"
#include "base/spares.h"
#include "gzip/parallel/settings.h"

namespace disc {
namespace {

// Bytes per block, each read in one request: long requests for the
// device, and each in memory as soon as it is read, so that a worker
// waits for one at most before its first bytes (at a member's start,
// all of them wait for the first).  With the next block's first bytes, a
// block is one huge page.
constexpr size_t kHugePage = 2 << 20;
constexpr size_t kBlockSize = kHugePage;
constexpr size_t kStep = kBlockSize - kLargestWant;
// Where a block's bytes end while it is not read yet.
constexpr off_t kNotIn = -1;
// Blocks are given back only once this far behind what may still be read.
constexpr off_t kForgetLag = kStep;
// Blocks kept for the next member: most of those that 8 threads' chunks
// in flight take.
constexpr int kMaxSpareBlocks = 16;

void free_block(unsigned char*& block) { std::free(block); }
using SpareBlocks = Spares<unsigned char*, kMaxSpareBlocks, free_block>;

const unsigned char kNothing[1] = {0};  // what get() points to when it has no bytes

// A spare block, or a new one.  Read into from its start, in a huge page
// it costs one page fault instead of 512: those made the reads,
// one thread at a time, slower than the workers' decoding.  Where the
// system keeps no huge pages, it is ordinary memory.
unsigned char* take_block() {
  unsigned char* block = nullptr;
  if (SpareBlocks::take(&block)) return block;
  void* memory = std::aligned_alloc(kHugePage, kBlockSize);
  if (memory) madvise(memory, kBlockSize, MADV_HUGEPAGE);
  return static_cast<unsigned char*>(memory);
}

// Kept as a spare, or freed when there are enough, or in a forked
// child (`here` false), which keeps none of the parent's members' blocks.
void give_back_block(unsigned char* block, bool here) {
  if (here) SpareBlocks::keep(block);
  else std::free(block);
}

// Up to `size` bytes of the file at `at`; fewer only where it ends or
// cannot be read.
size_t read_fully(int fd, unsigned char* to, size_t size, off_t at) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, to + got, size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

MemberInput::MemberInput() : pid_(getpid()) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&read_done_, nullptr);
}

MemberInput::~MemberInput() {
  release();
  if (getpid() == pid_) {  // (a forked child's copy of the lock may be held)
    pthread_cond_destroy(&read_done_);
    pthread_mutex_destroy(&mutex_);
  }
}

off_t MemberInput::block_start(size_t k) const { return from_ + static_cast<off_t>(k * kStep); }

bool MemberInput::start(int fd, off_t from, off_t file_size, const std::atomic<bool>* quit) {
  block_count_ = (static_cast<size_t>(file_size - from) + kStep - 1) / kStep;
  blocks_ = new (std::nothrow) unsigned char*[block_count_]();
  ends_.reset(new (std::nothrow) std::atomic<off_t>[block_count_]);
  sizes_.reset(new (std::nothrow) size_t[block_count_]());
  read_.reset(new (std::nothrow) bool[block_count_]());
  complete_.reset(new (std::nothrow) bool[block_count_]());
  for (size_t k = 0; ends_ && k < block_count_; ++k) ends_[k].store(kNotIn, std::memory_order_relaxed);
  fd_ = fd;
  quit_ = quit;
  from_ = from;
  file_size_ = file_size;
  next_block_ = 0;
  if (blocks_ && ends_ && sizes_ && read_ && complete_) return true;
  // Not started: the slots read for themselves, and started() says so.
  delete[] blocks_;
  blocks_ = nullptr;
  return false;
}

const unsigned char* MemberInput::get(off_t at, size_t want, size_t* got) {
  *got = 0;
  if (at < from_ || at >= file_size_) return kNothing;
  const size_t k = static_cast<size_t>(at - from_) / kStep;
  const off_t need = std::min(file_size_, at + static_cast<off_t>(want));
  off_t end = ends_[k].load(std::memory_order_acquire);
  if (end < need) {
    wait_for(k, need);
    end = ends_[k].load(std::memory_order_acquire);
  }
  if (end <= at) return kNothing;  // not read, or a short read: the bytes end before
  *got = static_cast<size_t>(end - at);
  return blocks_[k] + (at - block_start(k));
}

// Takes the next blocks not taken and reads them, one at a time, until
// the one that holds the bytes up to `need` is taken (block k, or for its
// last bytes the next), by this thread or another; then waits for it.
void MemberInput::wait_for(size_t k, off_t need) {
  Lock lock(&mutex_);
  while (ends_[k].load(std::memory_order_relaxed) < need && !complete_[k] && !*quit_) {
    const size_t wanted = read_[k] ? k + 1 : k;
    if (next_block_ > wanted) {  // another thread reads it
      pthread_cond_wait(&read_done_, &mutex_);
      continue;
    }
    if (failed_) return;  // no more is read after a short read
    const size_t taken = next_block_++;
    const off_t at = block_start(taken);
    pthread_mutex_unlock(&mutex_);
    unsigned char* block = take_block();
    const size_t size = static_cast<size_t>(std::min(static_cast<off_t>(kStep), file_size_ - at));
    const size_t n = block ? read_fully(fd_, block, size, at) : 0;
    pthread_mutex_lock(&mutex_);
    blocks_[taken] = block;
    read_[taken] = true;
    sizes_[taken] = n;
    if (n < size) failed_ = true;  // decoding ends where the bytes do, as at any short read
    ends_[taken].store(at + static_cast<off_t>(n), std::memory_order_release);
    // The bytes of a block are in when it is read; its last kLargestWant
    // (the next block's first) once the next is read too.
    if (n < kStep || taken + 1 == block_count_) complete_[taken] = true;
    else if (read_[taken + 1]) join(taken);
    if (taken > 0 && read_[taken - 1] && !complete_[taken - 1]) join(taken - 1);
    pthread_cond_broadcast(&read_done_);
  }
}

// Block k, read whole, gets the next block's first bytes (lock held).
void MemberInput::join(size_t k) {
  const size_t tail = std::min(kLargestWant, sizes_[k + 1]);
  if (tail) std::memcpy(blocks_[k] + kStep, blocks_[k + 1], tail);
  ends_[k].store(block_start(k) + static_cast<off_t>(kStep + tail), std::memory_order_release);
  complete_[k] = true;
}

void MemberInput::forget_before(off_t at) {
  const off_t until = at - kForgetLag;
  // No read begins in a block that ends before the lowest place read, and
  // a block being read is never given back.
  while (forgotten_ < block_count_ && block_start(forgotten_ + 1) <= until) {
    unsigned char* block = nullptr;
    {
      Lock lock(&mutex_);
      if (!complete_[forgotten_]) break;
      std::swap(block, blocks_[forgotten_]);
    }
    if (block) give_back_block(block, true);
    ++forgotten_;
  }
}

void MemberInput::release() {
  if (!blocks_) return;
  const bool here = getpid() == pid_;
  for (size_t k = 0; k < block_count_; ++k)
    if (blocks_[k]) give_back_block(blocks_[k], here);
  delete[] blocks_;
  blocks_ = nullptr;
  ends_.reset();
  sizes_.reset();
  read_.reset();
  complete_.reset();
}

void release_spare_blocks() { SpareBlocks::release(); }

}  // namespace disc
