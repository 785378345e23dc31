/*
 * Turns SIGINT into context cancellation by way of a pipe. The handler only writes a byte, and a
 * thread started by Start reads it, counts it and runs the cancel functions, which a signal
 * handler could not do under a lock. A byte of 1 stands for an interrupt and a byte of 0, written
 * by Stop, ends the thread. The counter, the stop flag and the list of fresh contexts are shared
 * under one mutex.
 */
#include "vyx-harness/app/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace vyx::app {

namespace {

// The write end of the watch's pipe; the handler only writes one byte to it.
std::atomic<int> g_signal_fd{-1};

void OnInterrupt(int) {
  // The write may change errno, and the interrupted code may be about to read it, so the old value
  // is put back.
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char one = 1;
    (void)!write(fd, &one, 1);
  }
  errno = saved;
}

}  // namespace

std::unique_ptr<InterruptWatch> InterruptWatch::Start() {
  std::unique_ptr<InterruptWatch> watch(new InterruptWatch);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return watch;  // no watch: interrupts keep their default action
  // With a full pipe a blocking write would hang inside the handler; a non-blocking one just drops
  // the byte.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  watch->read_fd_ = fds[0];
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    watch->session_ = ctx;
    watch->cancel_session_ = cancel;
  }
  // Published before the handler is installed, so the first signal already finds the descriptor.
  g_signal_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  watch->thread_ = std::thread([w = watch.get()] { w->Loop(); });
  return watch;
}

InterruptWatch::~InterruptWatch() { Stop(); }

void InterruptWatch::Loop() {
  for (;;) {
    char buf[64];
    ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<base::CancelFunc> cancels;
    bool stop = false;
    {
      std::lock_guard lock(mu_);
      // One read can return several signals: bytes 1, 1, 0 add two to the count and also stop the
      // loop, after a single round of cancelling.
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == 0) stop = true;
        else ++count_;
      }
      if (count_ > 0) {
        // The swap empties the list, so a context is cancelled through it once and later Fresh
        // calls start a new list.
        cancels.swap(cancel_fresh_);
        if (cancel_session_) cancels.push_back(cancel_session_);
      }
    }
    // Run after the lock is released, so code woken by a cancel can call Count or Fresh without
    // waiting for this thread.
    for (auto& cancel : cancels) cancel();
    if (stop) return;
  }
}

base::Context InterruptWatch::Context() const {
  std::lock_guard lock(mu_);
  return session_;
}

base::Context InterruptWatch::Fresh() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::lock_guard lock(mu_);
  if (stopped_) return ctx;
  cancel_fresh_.push_back(cancel);
  return ctx;
}

int InterruptWatch::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void InterruptWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // No pipe was made, so there is no handler, thread or descriptor to undo.
  if (read_fd_ < 0) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  int wfd = g_signal_fd.exchange(-1);
  if (wfd >= 0) {
    char zero = 0;
    (void)!write(wfd, &zero, 1);
  }
  // The descriptors are closed only after the join, because the loop reads read_fd_ until it sees
  // the zero byte.
  if (thread_.joinable()) thread_.join();
  if (wfd >= 0) close(wfd);
  close(read_fd_);
  read_fd_ = -1;
}

}  // namespace vyx::app
