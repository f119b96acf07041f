// The member's compressed bytes, read once, in order.  However many
// threads decode a member, the file is read front to back from the
// handover, in large requests, as one thread reads it; the slots and the
// consumer take their bytes from memory.  Read at a place per slot
// instead, a file on slow storage defeats the kernel's read-ahead, and
// the threads read it slower than one thread does.
//
// The bytes are held in blocks of kStep, each read in one request; each
// block also holds a copy of the next block's first kLargestWant bytes,
// so that any piece asked for lies whole in one block.  Whoever needs
// bytes not read yet takes the next block not taken and reads it, and so
// on until the block it needs is taken; then it waits, on a condition,
// until that one is in.  So the
// requests go out in order, but several at once: one thread at a time
// reading every block made the threads wait on one another's copies from
// the page cache, which at 15 threads took a third of a replay's time.
// Bytes read already are taken without waiting.  A block stays where it
// is until no one reads it any more.  Blocks left behind are read into
// again, for this member or the next, so that their pages are faulted in
// once, not for every few MiB read (a page fault costs more than the
// copy from the page cache).
#ifndef DISC_PARALLEL_MEMBER_INPUT_H
#define DISC_PARALLEL_MEMBER_INPUT_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace disc {

class MemberInput {
 public:
  MemberInput();
  ~MemberInput();  // release()
  MemberInput(const MemberInput&) = delete;
  MemberInput& operator=(const MemberInput&) = delete;

  // To read the bytes [from, file_size) of `fd`, until `quit`; false when
  // the memory for it cannot be had.
  bool start(int fd, off_t from, off_t file_size, const std::atomic<bool>* quit);
  bool started() const { return blocks_ != nullptr; }

  // The bytes from `at` (at or after `from`), at least `want` of them
  // (want <= kLargestWant) unless the file ends or cannot be read sooner:
  // their count goes to `*got`.  They stay until forget_before() passes
  // them.
  const unsigned char* get(off_t at, size_t want, size_t* got);
  // No one reads the bytes before `at` any more: the blocks well behind
  // it are given back (by one thread, the consumer).
  void forget_before(off_t at);
  // Every block given back, once no thread reads any more.
  void release();

 private:
  void wait_for(size_t k, off_t need);
  void join(size_t k);
  off_t block_start(size_t k) const;

  int fd_ = -1;
  const std::atomic<bool>* quit_ = nullptr;  // the work is given up: no more reads
  off_t from_ = 0;
  off_t file_size_ = 0;
  unsigned char** blocks_ = nullptr;  // block k holds the bytes from block_start(k); null
  size_t block_count_ = 0;            // until they are read, and once given back
  // Where block k's bytes end as far as they are in (-1 until it is
  // read): set after the bytes, before anyone may take them.
  std::unique_ptr<std::atomic<off_t>[]> ends_;
  size_t forgotten_ = 0;              // blocks before it are given back
  const pid_t pid_;                   // the process that made the lock

  // With the lock held.
  pthread_mutex_t mutex_;
  pthread_cond_t read_done_;          // a read ended: waiters look again
  size_t next_block_ = 0;             // the next block no thread has taken to read
  std::unique_ptr<size_t[]> sizes_;   // block k's own bytes read (of kStep)
  std::unique_ptr<bool[]> read_;      // ... once it is read
  std::unique_ptr<bool[]> complete_;  // block k holds all it will: the next block's first bytes too
  bool failed_ = false;               // the file ended early, a read failed, or memory was short
};

// The blocks kept for the next member, given back: when the list is
// finished (with the slots' buffers, release_spare_buffers).
void release_spare_blocks();

}  // namespace disc

#endif
