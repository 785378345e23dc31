/*
 * Polls the caller's descriptor together with an eventfd whose counter Wake raises and Clear
 * drains; the waits never read that counter, so a wake-up outlasts them.
 */
#include "base/fd_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/fs.h"

namespace base {

FdWaker::FdWaker() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FdWaker::~FdWaker() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void FdWaker::Wake() const {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void FdWaker::Clear() const {
  if (wake_fd_ < 0) return;
  uint64_t drained;
  // The eventfd is non-blocking: once the counter is back at zero the read fails and the loop
  // ends.
  while (read(wake_fd_, &drained, sizeof drained) > 0) {
  }
}

Result<bool> FdWaker::WaitReadable(int fd) const { return Wait(fd, POLLIN); }

Result<bool> FdWaker::WaitWritable(int fd) const { return Wait(fd, POLLOUT); }

Result<bool> FdWaker::Wait(int fd, short events) const {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errf("poll: {}", ErrnoText(errno));
    }
    // Looked at before fd, so a wake-up wins when both are ready.
    if (wake_fd_ >= 0 && fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace base
