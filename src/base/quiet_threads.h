// Threads of the module's own take no signals: the host's handlers run in
// the host's threads.  A new thread inherits the mask of the one that
// makes it, so all signals are blocked while they are made.
#ifndef DISC_QUIET_THREADS_H
#define DISC_QUIET_THREADS_H

#include <pthread.h>
#include <signal.h>

namespace disc {

// Starts threads running `body(arg)` into threads[started] onward until
// `count` run or one cannot be made; returns how many run then.
inline int start_quiet_threads(pthread_t* threads, int started, int count, void* (*body)(void*), void* arg) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  while (started < count && pthread_create(&threads[started], nullptr, body, arg) == 0) ++started;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return started;
}

}  // namespace disc

#endif
