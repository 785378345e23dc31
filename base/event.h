// Event is a one-way latch: Set() once, and every waiter, present or future, is released.
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace base {

class Event {
 public:
  // Sets the event; later calls do nothing. Returns true for the call that set it.
  bool Set() {
    {
      std::lock_guard lock(mu_);
      if (set_) return false;
      set_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  // True when the event was set within the timeout.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;  // GUARDED_BY(mu_)
};

}  // namespace base
