// A counting semaphore: at most N holders at once, for work that must not all run together (a
// burst of disk work that would otherwise take every core from the threads around it). Waiters
// get their slot in the order they came, and a release wakes only the waiter it lets in, so a long
// queue costs no herd of wake-ups. Every method is safe from any thread.
#pragma once

#include <cstddef>
#include <deque>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

class Semaphore {
 public:
  explicit Semaphore(size_t slots) : free_(slots) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a slot, waiting for one; the context's error when it ends first (no slot is held then,
  // and a waiter whose context ended is never given one).
  [[nodiscard]] Status Acquire(const Context& ctx);
  // Gives a slot back (to the longest waiter, when there is one).
  void Release();
  // How many wait for a slot now.
  size_t Waiting();

 private:
  struct Waiter {
    CondVar cv;
    bool granted = false;
    bool gone = false;  // its context ended before it was granted; it is out of the queue
  };

  Mutex mu_;
  size_t free_ VYX_GUARDED_BY(mu_);
  std::deque<Waiter*> queue_ VYX_GUARDED_BY(mu_);
};

// Holds a slot of a semaphore from a successful Acquire to the end of the scope.
class SemaphoreSlot {
 public:
  explicit SemaphoreSlot(Semaphore& sem) : sem_(sem) {}
  ~SemaphoreSlot() {
    if (held_) sem_.Release();
  }
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;

  [[nodiscard]] Status Acquire(const Context& ctx) {
    Status st = sem_.Acquire(ctx);
    held_ = st.has_value();
    return st;
  }

 private:
  Semaphore& sem_;
  bool held_ = false;
};

}  // namespace base
