// Waiting for input (or room to write) on a descriptor in a way that another thread can cut short: a poll on the
// descriptor and on an eventfd that Wake() signals. The console's line reader and the terminal
// layer's input task wait this way, so that ending them never needs a read to return first and
// never swallows input that arrives later.
//
// Wake and Clear are safe from any thread (Wake also from a context callback); WaitReadable is
// meant for one waiting thread at a time.
#pragma once

#include "base/error.h"

namespace base {

class FdWaker {
 public:
  FdWaker();
  ~FdWaker();
  FdWaker(const FdWaker&) = delete;
  FdWaker& operator=(const FdWaker&) = delete;

  // Ends the wait under way, and every later one until Clear().
  void Wake() const;
  // Forgets the wake-ups so far.
  void Clear() const;

  // Waits until fd has input, has reached its end or is in error (a read then tells which): true;
  // or until Wake(): false. Interrupted polls are retried; other poll failures are returned.
  // Without an eventfd (the system refused one) only fd is watched.
  Result<bool> WaitReadable(int fd) const;
  // The same for room to write on fd (or its error or hang-up, which a write then tells).
  Result<bool> WaitWritable(int fd) const;

 private:
  Result<bool> Wait(int fd, short events) const;
  int wake_fd_ = -1;
};

}  // namespace base
