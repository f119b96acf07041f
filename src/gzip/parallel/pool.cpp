#include "gzip/parallel/pool.h"

#include <unistd.h>

#include <new>

#include "base/quiet_threads.h"
#include "base/scoped_lock.h"
#include "gzip/parallel/slot_buffers.h"

namespace disc {

Pool::Pool(Jobs* jobs) : pid(getpid()), jobs_(jobs) {
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&work_changed, nullptr);
  pthread_cond_init(&slot_done, nullptr);
}

Pool::~Pool() {
  stop_workers();
  const bool here = getpid() == pid;
  if (slots)
    for (int i = 0; i < slot_count; ++i) {
      SlotBuffers buffers;
      buffers.out = slots[i].out;
      buffers.input = slots[i].input.buffer;
      buffers.capacity = slots[i].capacity;
      if (here) give_back_buffers(buffers);  // (a forked child's lock may be held: it frees them)
      else free_buffers(buffers);
    }
  delete[] slots;
  delete[] workers_;
  if (here) {
    pthread_cond_destroy(&slot_done);
    pthread_cond_destroy(&work_changed);
    pthread_mutex_destroy(&mutex);
  }
}

void Pool::stop_workers() {
  const bool here = getpid() == pid;  // the workers run only in the process that started them
  if (stopped_ || !here || !workers_) return;
  stopped_ = true;
  {
    Lock lock(&mutex);
    quit = true;
    pthread_cond_broadcast(&work_changed);
  }
  for (int i = 0; i < worker_count_; ++i) pthread_join(workers_[i], nullptr);
}

bool Pool::make(int threads) {
  // One given out, one ready, the rest decoding; and those kept while
  // their output is lent out.
  slot_count = threads + 2 + kMaxSlotsOnLoan;
  slots = new (std::nothrow) Slot[slot_count];
  workers_ = new (std::nothrow) pthread_t[threads];
  return slots && workers_;
}

bool Pool::fit_buffers(int fd, off_t file_size, MemberInput* member) {
  for (int i = 0; i < slot_count; ++i) {
    Slot& s = slots[i];
    SlotBuffers buffers;
    if (!take_buffers(&buffers)) return false;
    s.out = buffers.out;
    s.input.buffer = buffers.input;
    s.capacity = buffers.capacity;
    s.input.member = member;
    s.input.fd = fd;
    s.input.file_size = file_size;
  }
  return true;
}

bool Pool::start_workers(int threads) {
  // The workers begin once all are made: making a thread maps its stack,
  // which waits for the page faults of those already decoding (their
  // fresh outputs), and the last ones began up to 20 ms late.
  {
    Lock lock(&mutex);
    starting_ = true;
  }
  worker_count_ = start_quiet_threads(workers_, worker_count_, threads, run_worker, this);
  {
    Lock lock(&mutex);
    starting_ = false;
    pthread_cond_broadcast(&work_changed);
  }
  // Fewer threads than pay (under a memory limit, say): decoded in order.
  return worker_count_ >= kMinParallelThreads;
}

void* Pool::run_worker(void* self) {
  static_cast<Pool*>(self)->work();
  return nullptr;
}

// Each worker takes the first chunk to finish, else the first to decode.
void Pool::work() {
  Lock lock(&mutex);
  for (;;) {
    Slot* first = nullptr;
    for (int i = 0; i < slot_count; ++i) {
      const Slot& s = slots[i];
      if (s.status != Status::kQueued && s.status != Status::kFinishQueued) continue;
      if (!first || (s.status == Status::kFinishQueued) > (first->status == Status::kFinishQueued) ||
          ((s.status == first->status) && s.chunk < first->chunk))
        first = &slots[i];
    }
    if (quit) return;
    if (!first || starting_) {
      pthread_cond_wait(&work_changed, &mutex);
      continue;
    }
    const bool finishing = first->status == Status::kFinishQueued;
    set_status(*first, finishing ? Status::kFinishing : Status::kRunning);
    pthread_mutex_unlock(&mutex);
    jobs_->run(*first, finishing);
    pthread_mutex_lock(&mutex);
    set_status(*first, finishing ? Status::kFinished : Status::kDone);
    pthread_cond_broadcast(&slot_done);
  }
}

Slot* Pool::slot_of(long chunk) {
  for (int i = 0; i < slot_count; ++i)
    if (slots[i].chunk == chunk && slots[i].status != Status::kFree) return &slots[i];
  return nullptr;
}

void Pool::wait_for(Slot& s, bool finished) {
  Lock lock(&mutex);
  for (;;) {
    const Status status = s.status;
    if (status == Status::kFinished || (!finished && status == Status::kDone)) return;
    if (status == Status::kDone) return;  // not to be finished: the consumer's
    if (status == Status::kQueued || status == Status::kFinishQueued) {
      const bool finishing = status == Status::kFinishQueued;
      set_status(s, finishing ? Status::kFinishing : Status::kRunning);
      pthread_mutex_unlock(&mutex);
      jobs_->run(s, finishing);
      pthread_mutex_lock(&mutex);
      set_status(s, finishing ? Status::kFinished : Status::kDone);
      continue;
    }
    if (!finished && status != Status::kRunning) return;  // decoded, and being finished
    pthread_cond_wait(&slot_done, &mutex);
  }
}

void Pool::release(Slot& s) {
  Lock lock(&mutex);
  set_status(s, Status::kFree);
  s.chunk = -1;
  s.finish_queued = false;
  jobs_->plan();
}

}  // namespace disc
