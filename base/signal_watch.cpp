/*
 * Turns asynchronous signals into context cancellations through a pipe. The handler writes one
 * byte per signal, and the thread running Loop reads the bytes, records them in received_ under
 * mu_ and cancels the contexts that are due. The query methods read that record under the same
 * lock. Stop ends the thread by sending a zero byte down the same pipe.
 */
#include "base/signal_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace base {

namespace {

// The write end of the watch's pipe; the handler only writes the signal's number to it as one
// byte (0 is the stop marker).
std::atomic<int> g_signal_fd{-1};

// Runs in signal context, so it keeps to an atomic load and write, and it puts errno back because
// the interrupted code may be about to read it.
void OnSignal(int sig) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    char byte = static_cast<char>(sig);
    (void)!write(fd, &byte, 1);
  }
  errno = saved;
}

bool Contains(const std::vector<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::unique_ptr<SignalWatch> SignalWatch::Start(std::vector<int> signals) {
  std::unique_ptr<SignalWatch> watch(new SignalWatch);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return watch;  // no watch: the signals keep their actions
  // Only the write end is non-blocking: a full pipe must not stall the handler, while Loop should
  // sleep in read.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  watch->read_fd_ = fds[0];
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::MutexLock lock(watch->mu_);
    watch->session_ = ctx;
    watch->cancel_session_ = cancel;
  }
  // Published before any handler is installed, so that the first signal already finds the pipe.
  g_signal_fd.store(fds[1]);
  for (int sig : signals) {
    if (sig <= 0 || sig > 127) continue;  // one byte carries the number
    struct sigaction before {};
    // This first call only queries the action, so an ignored signal is never touched, not even
    // briefly.
    if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, &sa, nullptr) == 0) watch->previous_.emplace_back(sig, before);
  }
  watch->thread_ = std::thread([w = watch.get()] { w->Loop(); });
  return watch;
}

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::Deliver(int sig) {
  if (sig > 0 && sig <= 127) OnSignal(sig);
}

void SignalWatch::Loop() {
  for (;;) {
    char buf[64];
    ssize_t n = read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<base::CancelFunc> cancels;
    bool stop = false;
    {
      base::MutexLock lock(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        int sig = static_cast<unsigned char>(buf[i]);
        if (sig == 0) {
          stop = true;
          continue;
        }
        received_.push_back(sig);
        // A waiter is removed once one of its signals comes, so it is cancelled once; the others
        // stay for later signals.
        for (auto it = waiters_.begin(); it != waiters_.end();) {
          if (!Contains(it->signals, sig)) {
            ++it;
            continue;
          }
          cancels.push_back(std::move(it->cancel));
          it = waiters_.erase(it);
        }
      }
      if (!received_.empty()) {
        cancels.insert(cancels.end(), cancel_fresh_.begin(), cancel_fresh_.end());
        cancel_fresh_.clear();
        if (cancel_session_) cancels.push_back(cancel_session_);
      }
    }
    // Called after mu_ is released, so code that a cancellation sets off can use the watch without
    // deadlock.
    for (auto& cancel : cancels) cancel();
    if (stop) return;
  }
}

base::Context SignalWatch::Context() const {
  base::MutexLock lock(mu_);
  return session_;
}

base::Context SignalWatch::Fresh() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::MutexLock lock(mu_);
  if (stopped_) return ctx;
  cancel_fresh_.push_back(cancel);
  return ctx;
}

base::Context SignalWatch::ContextOf(std::vector<int> signals) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    // The search and the registration share one lock hold; otherwise a signal recorded between
    // them would be missed by both.
    base::MutexLock lock(mu_);
    bool came = std::any_of(received_.begin(), received_.end(),
                            [&](int sig) { return Contains(signals, sig); });
    if (!came) {
      if (!stopped_) waiters_.push_back(Waiter{std::move(signals), cancel});
      return ctx;
    }
  }
  cancel();
  return ctx;
}

int SignalWatch::Count() const {
  base::MutexLock lock(mu_);
  return static_cast<int>(received_.size());
}

int SignalWatch::First() const {
  base::MutexLock lock(mu_);
  return received_.empty() ? 0 : received_.front();
}

int SignalWatch::FirstOf(const std::vector<int>& signals) const {
  base::MutexLock lock(mu_);
  for (int sig : received_) {
    if (Contains(signals, sig)) return sig;
  }
  return 0;
}

void SignalWatch::Stop() {
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (read_fd_ < 0) return;
  // The old actions return before the pipe goes away. The zero byte queues behind signal bytes
  // already written, so Loop records those before it ends, and the descriptors are closed only
  // after the join.
  for (const auto& [sig, before] : previous_) sigaction(sig, &before, nullptr);
  int wfd = g_signal_fd.exchange(-1);
  if (wfd >= 0) {
    char zero = 0;
    (void)!write(wfd, &zero, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (wfd >= 0) close(wfd);
  close(read_fd_);
  read_fd_ = -1;
}

}  // namespace base
