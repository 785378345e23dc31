/*
 * Checks over real pipes that readiness ends a wait with true and a wake-up ends it with false.
 */
#include "base/fd_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int fds[2] = {-1, -1};
};

TEST(FdWaker, InputEndAndWakeEndTheWait) {
  Pipe p;
  FdWaker waker;
  ASSERT_EQ(write(p.fds[1], "x", 1), 1);
  // value_or gets the opposite of the expected answer, so a poll error fails the check too.
  EXPECT_EQ(waker.WaitReadable(p.fds[0]).value_or(false), true);

  Pipe idle;
  // The wake-up may come before the wait or during it; the eventfd keeps it either way.
  std::thread t([&] { waker.Wake(); });
  EXPECT_EQ(waker.WaitReadable(idle.fds[0]).value_or(true), false);
  t.join();
  // A wake-up lasts until it is cleared.
  EXPECT_EQ(waker.WaitReadable(idle.fds[0]).value_or(true), false);
  waker.Clear();
  close(idle.fds[1]);
  // Keeps the destructor from closing the same number twice.
  idle.fds[1] = -1;
  EXPECT_EQ(waker.WaitReadable(idle.fds[0]).value_or(false), true);  // end of input
}

TEST(FdWaker, WritableWaitEndsWithRoomOrWake) {
  Pipe p;
  FdWaker waker;
  EXPECT_EQ(waker.WaitWritable(p.fds[1]).value_or(false), true);
  // A full pipe: only the wake-up ends the wait.
  ASSERT_EQ(fcntl(p.fds[1], F_SETFL, O_NONBLOCK), 0);
  char block[4096] = {};
  // Fills the pipe until a write would block.
  while (write(p.fds[1], block, sizeof block) > 0) {
  }
  std::thread t([&] { waker.Wake(); });
  EXPECT_EQ(waker.WaitWritable(p.fds[1]).value_or(true), false);
  t.join();
}

}  // namespace
}  // namespace base
