// Every live object of a class, so that its fork handlers find them all.
// An object holds a Link and adds itself when it is made, removes itself
// when it goes.  The handlers hold `mutex` from the prepare handler to the
// parent's, and the child's makes it anew; in between, each object's own
// handler runs: T::before_fork(T*), T::after_fork_in_parent(T*) and
// T::after_fork_in_child(T*).
#ifndef DISC_INSTANCE_LIST_H
#define DISC_INSTANCE_LIST_H

#include <pthread.h>

#include <cstdio>

#include "base/scoped_lock.h"

namespace disc {

template <class T>
class InstanceList {
 public:
  struct Link {
    T* next = nullptr;
    T* prev = nullptr;
  };

  static void add(T* item) {
    Lock lock(&mutex);
    (item->*link).next = head;
    if (head) (head->*link).prev = item;
    head = item;
  }
  static void remove(T* item) {
    Lock lock(&mutex);
    Link& l = item->*link;
    if (l.prev) (l.prev->*link).next = l.next;
    else head = l.next;
    if (l.next) (l.next->*link).prev = l.prev;
  }
  // Calls `f` on every object; `mutex` is held by the caller.
  template <class F>
  static void each(F f) {
    for (T* item = head; item; item = (item->*link).next) f(item);
  }

  // The fork handlers, installed once (before the first thread of T starts).
  static void handle_forks() {
    pthread_once(&once, [] { pthread_atfork(prepare, in_parent, in_child); });
  }

  static inline pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

 private:
  static void prepare() {
    pthread_mutex_lock(&mutex);
    each(T::before_fork);
  }
  static void in_parent() {
    each(T::after_fork_in_parent);
    pthread_mutex_unlock(&mutex);
  }
  static void in_child() {
    each(T::after_fork_in_child);
    pthread_mutex_init(&mutex, nullptr);
  }

  static inline pthread_once_t once = PTHREAD_ONCE_INIT;
  static inline T* head = nullptr;
  static constexpr Link T::*link = &T::instances_;
};

// A name that opens the file open as `fd` anew: a description of its own.
inline void name_of_descriptor(int fd, char (&path)[64]) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }

}  // namespace disc

#endif
