// The buffers kept between members, in a process forked while another
// thread keeps and takes them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/spares.h"

namespace disc_test {
namespace {

void forget(int&) {}
using Kept = disc::Spares<int, 4, forget>;

// Each child takes and keeps at once; with the parent's copy of the lock
// held at the fork, it would wait for ever, and the parent sees it alive.
TEST(SparesTest, ChildForkedWhileAThreadHoldsThemCanUseThem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator cannot be forked amid threads";
#endif
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    int item = 1;
    while (!stop.load(std::memory_order_relaxed)) {
      Kept::keep(item);
      Kept::take(&item);
    }
  });
  int hung = 0;
  for (int i = 0; i < 200 && hung == 0; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int item = 7;
      Kept::keep(item);
      _exit(Kept::take(&item) && item == 7 ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    for (int wait = 0; wait < 2000 && done == 0; ++wait) {
      done = waitpid(child, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done == 0) {
      ++hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not get back what it kept";
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(hung, 0) << "a child waited on the lock its parent's thread held at the fork";
}

}  // namespace
}  // namespace disc_test
