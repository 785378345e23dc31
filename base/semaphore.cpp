#include "base/semaphore.h"

#include <deque>

namespace base {

Status Semaphore::Acquire(const Context& ctx) {
  Waiter me;
  // Registered before the lock is taken: a context already done runs the callback at once, and the
  // registration is dropped after the lock is let go (its callback takes the lock). The waiter
  // leaves the queue in the callback, not when its thread next runs: a release meanwhile would
  // hand the slot to a request that has ended, and its work would go on.
  Context::Registration on_done = ctx.OnDone([this, &me] {
    MutexLock lock(mu_);
    if (me.granted) return;
    me.gone = true;
    std::erase(queue_, &me);
    me.cv.NotifyOne();
  });
  MutexLock lock(mu_);
  if (me.gone) return ctx.Check();
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return Ok();
  }
  queue_.push_back(&me);
  me.cv.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return me.granted || me.gone; });
  if (me.granted) return Ok();
  return ctx.Check();
}

void Semaphore::Release() {
  MutexLock lock(mu_);
  if (queue_.empty()) {
    ++free_;
    return;
  }
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->cv.NotifyOne();
}

size_t Semaphore::Waiting() {
  MutexLock lock(mu_);
  return queue_.size();
}

}  // namespace base
