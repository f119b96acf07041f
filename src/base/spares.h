// A few large buffers kept between members for the next one, shared by
// the decoding threads.  A process forked while a thread held the lock
// finds its copy of the lock held for ever; the child therefore starts
// with a fresh lock and no spares.  Their copies are forgotten, not freed:
// a thread stopped by the fork inside keep() may have left the list half
// written, and pages the child never touches cost it nothing.
#ifndef DISC_SPARES_H
#define DISC_SPARES_H

#include <pthread.h>

#include "base/scoped_lock.h"

namespace disc {

template <class T, int N, void (*Free)(T&)>
class Spares {
 public:
  // A kept item into `*item`, or false when none is kept.
  static bool take(T* item) {
    (void)forks_handled_;
    Lock lock(&mutex_);
    if (count_ == 0) return false;
    *item = items_[--count_];
    return true;
  }
  // `item` kept, or freed when N are kept already.
  static void keep(T& item) {
    {
      Lock lock(&mutex_);
      if (count_ < N) {
        items_[count_++] = item;
        return;
      }
    }
    Free(item);
  }
  // Every kept item freed.
  static void release() {
    Lock lock(&mutex_);
    while (count_ > 0) Free(items_[--count_]);
  }

 private:
  static void in_child() {
    pthread_mutex_init(&mutex_, nullptr);
    count_ = 0;
  }

  // The fork handler, installed as the module loads: installed on first
  // use instead, a fork while another thread installs it could leave the
  // child waiting for that thread.
  static inline const bool forks_handled_ = pthread_atfork(nullptr, nullptr, in_child) == 0;
  static inline pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  static inline T items_[N];  // guarded by mutex_
  static inline int count_ = 0;
};

}  // namespace disc

#endif
