// Event is a one-way latch: Set() once, and every waiter, present or future, is released.
// Safe from any thread.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace base {

class Event {
 public:
  // Sets the event; later calls do nothing. Returns true for the call that set it.
  // The waiters are woken with the lock held: a waiter may destroy the event as soon as its wait
  // returns, which it cannot do before this call lets go of the lock.
  bool Set() {
    base::MutexLock lock(mu_);
    if (set_) return false;
    set_ = true;
    cv_.NotifyAll();
    return true;
  }
  bool IsSet() const {
    base::MutexLock lock(mu_);
    return set_;
  }
  void Wait() const {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return set_; });
  }
  // True when the event was set within the timeout.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(mu_, timeout, [&]() VYX_REQUIRES(mu_) { return set_; });
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  bool set_ VYX_GUARDED_BY(mu_) = false;
};

}  // namespace base
