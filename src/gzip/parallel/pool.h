// The slots and the workers that decode them.  The consumer queues a
// slot; the first idle worker (or the consumer itself, when it needs the
// chunk before any worker began it) runs it.  The lock guards every
// slot's status and the fields marked so in slot.h; the work itself runs
// without it.
#ifndef DISC_PARALLEL_POOL_H
#define DISC_PARALLEL_POOL_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>

#include "gzip/parallel/slot.h"

namespace disc {

// Slots taken to their end that are kept while their output is lent out;
// beyond that, output is given out to be copied.
constexpr int kMaxSlotsOnLoan = 2;

class Pool {
 public:
  // What a slot's work is, given by the pool's owner.
  struct Jobs {
    // Decodes the slot, or with `finishing` puts its window bytes in.
    virtual void run(Slot& s, bool finishing) = 0;
    // Free slots get the next ranges (lock held).
    virtual void plan() = 0;

   protected:
    ~Jobs() = default;
  };

  explicit Pool(Jobs* jobs);
  ~Pool();  // stops the workers, gives the slots' buffers back
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The `threads` + 2 + kMaxSlotsOnLoan slots and room for `threads`
  // workers' handles.
  bool make(int threads);
  // Each slot's buffers, and its input set to the member's bytes, or
  // where `member` is null, to the file; false when memory is short.
  bool fit_buffers(int fd, off_t file_size, MemberInput* member);
  // Starts up to `threads` workers, which take no signals; false when
  // fewer than kMinParallelThreads could be started.
  bool start_workers(int threads);
  // Tells the workers to quit and waits for them (in the process that
  // started them; a forked child has none).  Once is enough.
  void stop_workers();

  // The one place a slot's status changes (lock held): see slot.h.
  static void set_status(Slot& s, Status status) { s.status = status; }
  // The slot holding `chunk`, or null (lock held).
  Slot* slot_of(long chunk);
  // Waits for the chunk to be decoded (or, with `finished`, finished
  // too), doing itself the work on it that no worker has begun.
  void wait_for(Slot& s, bool finished);
  // The slot is free again, and planned anew.
  void release(Slot& s);

  const pid_t pid;              // the process the workers run in
  std::atomic<bool> quit{false};  // the workers are to stop, their work given up
  pthread_mutex_t mutex;        // guards the slots' queue state
  pthread_cond_t work_changed;  // workers wait on it
  pthread_cond_t slot_done;     // the consumer waits on it
  Slot* slots = nullptr;
  int slot_count = 0;

 private:
  static void* run_worker(void* self);
  void work();

  Jobs* const jobs_;
  pthread_t* workers_ = nullptr;
  int worker_count_ = 0;
  bool stopped_ = false;        // stop_workers() has been
  bool starting_ = false;       // start_workers() is making threads: none takes work yet (lock held)
};

}  // namespace disc

#endif
