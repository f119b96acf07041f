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
  fd_ = fd;
  quit_ = quit;
  from_ = from;
  file_size_ = file_size;
  read_end_ = from;
  return blocks_ != nullptr;
}

const unsigned char* MemberInput::get(off_t at, size_t want, size_t* got) {
  *got = 0;
  if (at < from_ || at >= file_size_) return kNothing;
  const off_t end = std::min(file_size_, at + static_cast<off_t>(want));
  off_t have = read_end_.load(std::memory_order_acquire);
  if (have < end) have = read_to(end);
  const size_t k = static_cast<size_t>(at - from_) / kStep;
  have = std::min(have, block_start(k + 1) + static_cast<off_t>(kLargestWant));  // what block k holds
  if (have <= at) return kNothing;
  *got = static_cast<size_t>(have - at);
  return blocks_[k] + (at - block_start(k));
}

// Reads on, a block at a time, from where the reading stands until `end`
// is in, unless another thread is reading: then waits for it and looks
// again.  A block's first bytes are copied to the end of the block
// before it, before anyone may take them.
off_t MemberInput::read_to(off_t end) {
  Lock lock(&mutex_);
  while (read_end_ < end && !failed_ && !*quit_) {
    if (reading_) {
      pthread_cond_wait(&read_done_, &mutex_);
      continue;
    }
    reading_ = true;
    const off_t at = read_end_;  // a block's start: a short read ends the reading
    const size_t k = static_cast<size_t>(at - from_) / kStep;
    unsigned char* before = k > 0 ? blocks_[k - 1] : nullptr;
    pthread_mutex_unlock(&mutex_);
    unsigned char* block = take_block();
    const size_t size = static_cast<size_t>(std::min(static_cast<off_t>(kStep), file_size_ - at));
    const size_t n = block ? read_fully(fd_, block, size, at) : 0;
    if (n && before) std::memcpy(before + kStep, block, std::min(n, kLargestWant));
    pthread_mutex_lock(&mutex_);
    reading_ = false;
    blocks_[k] = block;  // (no one reads it before read_end_ passes into it)
    read_end_.store(at + static_cast<off_t>(n), std::memory_order_release);
    if (n < size) failed_ = true;  // decoding ends where the bytes do, as at any short read
    pthread_cond_broadcast(&read_done_);
  }
  return read_end_;
}

void MemberInput::forget_before(off_t at) {
  const off_t until = std::min(at, read_end_.load(std::memory_order_acquire)) - kForgetLag;
  // No read begins in a block that ends before the lowest place read.
  while (forgotten_ < block_count_ && block_start(forgotten_ + 1) <= until) {
    unsigned char* block = nullptr;
    {
      Lock lock(&mutex_);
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
}

void release_spare_blocks() { SpareBlocks::release(); }

}  // namespace disc
