// Reading ahead in a thread of the module's own: a worker reads the
// current entry's data a chunk at a time into a ring of chunks, while the
// host works between its calls; the host's thread takes whole chunks from
// the ring and cuts its blocks out of them.  That is how gzip data is
// read.  Where the reader lends its bytes (the parallel decoder's output),
// a chunk is the lent bytes themselves, not a copy, and is given back to
// the reader once the host's thread has taken the next.  A plain file the host's thread reads itself, as without the
// worker, while the worker reads it ahead into the page cache: where a
// chunk is not in memory yet, the worker reads it there (through a
// descriptor of its own, up to kCacheAhead ahead), so that a file on
// the disc comes in while the host works.  Cut from chunks that another
// core filled, a cached plain file's bytes would cross between the cores'
// caches, which made it read slower than without the worker.
//
// The worker starts with the first entry read ahead, never at load time;
// it waits on a condition whenever it is ahead or has nothing to read, and
// never holds the lock while it reads.  It writes no message: all of them
// stay with the host's thread.  It blocks every signal, so that the host's
// signal handlers run in the host's threads.  A process may end at any
// time: nothing waits for the worker but the destructor.  After a fork the
// child's next call starts a worker of its own, on a descriptor of its
// own for the file being read, so that parent and child read apart.
#ifndef DISC_READ_AHEAD_H
#define DISC_READ_AHEAD_H

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

#include "base/instance_list.h"
#include "base/tuning.h"
#include "budget/host_pace.h"
#include "io/reader.h"

namespace disc {

// A chunk of the data, as the host's thread takes it from the ring.
struct Chunk {
  const char* data = nullptr;
  size_t size = 0;    // good bytes at data
  bool last = false;  // the read came up short here: the end of the data
                      // as the worker found it, or a fault (the reader tells)
};

class ReadAhead final : private ReadProgress {
 public:
  ReadAhead();
  ~ReadAhead();  // stops the worker and waits for it
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Has `reader` read ahead from where it stands, starting the worker if
  // none runs.  False when no thread or no memory can be had: the caller
  // then reads in its own thread.
  bool start(Reader* reader);
  // Has the plain file `reader`, of `size` bytes, read ahead into the page
  // cache from its start, while the caller reads it itself (and the file
  // tells how far).  False as for start().
  bool start_caching(Reader* reader, off_t size);
  // The next chunk of the data, waiting until the worker has read it; the
  // chunk taken before goes back to the worker.  After a last chunk, only
  // resume() or stop() may follow.
  Chunk next();
  // After a last chunk the caller read on itself and found more data: the
  // worker reads on from there.
  void resume();
  // Why the data ended early though the reader holds no fault: in the
  // child of a fork, the file could not be opened apart from the parent's
  // (the system's reason).  Null otherwise.
  const char* fault() const;
  // The caller is done with the reader: returns once the worker no longer
  // touches it.  Chunks not taken are dropped.
  void stop();
  // The host's pace, as measured at each next().
  const HostPace* pace() const { return &pace_; }

 private:
  static void* run(void* self);
  void work();
  Chunk take();          // next()'s work, its timing left out
  bool ensure_worker();  // with mutex_ held
  void clear_ring();     // with mutex_ held
  bool can_fill() const; // a chunk may be read now (mutex_ held)
  void fill_one();       // reads one chunk (mutex_ held, released meanwhile)
  void cache_one();      // has one chunk in the page cache (likewise)
  void close_cache_fd(); // with mutex_ held, no read going on
  void release_held();    // the host is done with the chunk it holds (mutex_ held)
  // ReadProgress: the caller's plain file has been read up to `offset`.
  bool reached(long long offset, int* error) override;

  // Around fork: the worker is paused, and the child gets its own.
  static void before_fork(ReadAhead* ra);
  static void after_fork_in_parent(ReadAhead* ra);
  static void after_fork_in_child(ReadAhead* ra);

  pthread_mutex_t mutex_;        // guards everything below
  pthread_cond_t work_changed_;  // the worker waits on it
  pthread_cond_t ring_changed_;  // the host's thread waits on it
  pthread_t worker_{};           // the worker, while running_
  bool running_ = false;         // a worker runs (in this process)
  bool worker_started_ = false;  // ... and has begun its work
  bool quit_ = false;            // the worker is to end
  Reader* reader_ = nullptr;     // what the worker reads; null: nothing
  bool caching_ = false;         // ... into the page cache, through cache_fd_
  int cache_fd_ = -1;            // the file opened anew, for the worker
  off_t cache_at_ = 0;           // the next chunk to have in the cache
  off_t cache_end_ = 0;          // the file's size when its reading began
  off_t caller_at_ = 0;          // the caller has read the file up to here
  off_t next_tell_ = 0;          // (the caller's thread alone) when the worker next hears of it
  bool at_end_ = false;          // the worker's last read came up short
  bool busy_ = false;            // a chunk is being read, unlocked (by the
                                 // worker, or by the host's thread)
  bool fork_pending_ = false;    // a fork waits: no read may begin

  char* buffers_ = nullptr;      // kChunks chunks of kChunkSize
  size_t sizes_[kChunks] = {};   // good bytes of each chunk
  bool lasts_[kChunks] = {};     // ... and whether the data ended there
  const char* lent_[kChunks] = {};  // ... and where, when the reader lent them (null: in buffers_)
  // Lent chunks the host's thread is done with, to be given back to the
  // reader by the next thread that reads (which calls the reader alone).
  const char* taken_data_[kChunks] = {};
  size_t taken_size_[kChunks] = {};
  int taken_ = 0;
  int fill_at_ = 0;              // the next chunk the worker fills
  int take_at_ = 0;              // the next chunk the host takes
  int ready_ = 0;                // chunks filled, not yet taken
  bool holding_ = false;         // the host holds the chunk before take_at_

  // The host's pace, measured in its thread at each next(): the time from
  // one chunk given to the next call, per MiB of that chunk.
  HostPace pace_;
  uint64_t given_at_ns_ = 0;     // when the last chunk was given (0: none yet)
  size_t given_size_ = 0;        // ... and its size

  // For the child of a fork: the reader's descriptor and its offset when
  // the fork began, and a name that opens the same file anew.
  int fault_ = 0;                // errno: the child cannot read apart
  int fork_fd_ = -1;
  off_t fork_offset_ = 0;
  char fork_path_[64] = "";

  friend class InstanceList<ReadAhead>;
  InstanceList<ReadAhead>::Link instances_;  // every instance, for fork
};

}  // namespace disc

#endif
