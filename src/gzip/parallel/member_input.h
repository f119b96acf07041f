// The member's compressed bytes, read once, in order.  However many
// threads decode a member, the file is read as one thread reads it: front
// to back from the handover, in large requests; the slots and the
// consumer take their bytes from memory.  Read at a place per slot
// instead, a file on slow storage defeats the kernel's read-ahead, and
// the threads read it slower than one thread does.
//
// Whoever needs bytes beyond those read reads on, one thread at a time,
// while the others wait on a condition; bytes read already are taken
// without waiting.  The bytes are held in blocks of kStep, each of which
// also holds a copy of the next block's first kLargestWant bytes, so that
// any piece asked for lies whole in one block; a block stays where it is
// until no one reads it any more.  Blocks left behind are read into
// again, for this member or the next, so that their pages are faulted in
// once, not for every few MiB read (a page fault costs more than the
// copy from the page cache).
#ifndef DISC_PARALLEL_MEMBER_INPUT_H
#define DISC_PARALLEL_MEMBER_INPUT_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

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
  off_t read_to(off_t end);
  off_t block_start(size_t k) const;

  int fd_ = -1;
  const std::atomic<bool>* quit_ = nullptr;  // the work is given up: no more reads
  off_t from_ = 0;
  off_t file_size_ = 0;
  unsigned char** blocks_ = nullptr;  // block k holds the bytes from block_start(k); null
  size_t block_count_ = 0;            // until they are read, and once given back
  size_t forgotten_ = 0;              // blocks before it are given back
  std::atomic<off_t> read_end_{0};    // [from_, read_end_) are in, and in the copies
  const pid_t pid_;                   // the process that made the lock

  // With the lock held.
  pthread_mutex_t mutex_;
  pthread_cond_t read_done_;          // a read ended: waiters look again
  bool reading_ = false;              // a thread reads the file
  bool failed_ = false;               // the file ended early, a read failed, or memory was short
};

// The blocks kept for the next member, given back: when the list is
// finished (with the slots' buffers, release_spare_buffers).
void release_spare_blocks();

}  // namespace disc

#endif
