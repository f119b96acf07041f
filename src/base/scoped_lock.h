// A mutex held for a scope, for the module's threads.
#ifndef DISC_SCOPED_LOCK_H
#define DISC_SCOPED_LOCK_H

#include <pthread.h>

namespace disc {

class Lock {
 public:
  explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~Lock() { pthread_mutex_unlock(mutex_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

}  // namespace disc

#endif
