// Chan<T> is a bounded queue between tasks with close, in the manner of a buffered channel.
// Capacity is at least one; a Chan of capacity 1 serves as a one-slot reply. Safe from any thread.
// After Close(), sends fail and receivers drain what is left, then get a kClosed error.
// Waiters are woken with the lock held, so a receiver may destroy the channel as soon as its
// receive returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v if there is room; false when full or closed.
  bool TrySend(T v) {
    base::MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.NotifyAll();
    return true;
  }

  // Waits for room; fails when ctx is done or the channel closed.
  Status Send(const Context& ctx, T v) {
    auto wake = ctx.OnDone([this] { Poke(); });
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return closed_ || items_.size() < capacity_ || ctx.IsDone(); });
    if (closed_) return Err(Error::Closed("send on closed channel"));
    if (items_.size() >= capacity_) return Err(*ctx.Err());
    items_.push_back(std::move(v));
    cv_.NotifyAll();
    return Ok();
  }

  // Waits for an item; fails when ctx is done, or when the channel is closed and drained.
  Result<T> Recv(const Context& ctx) {
    auto wake = ctx.OnDone([this] { Poke(); });
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return !items_.empty() || closed_ || ctx.IsDone(); });
    if (!items_.empty()) return PopLocked();
    if (closed_) return Err(Error::Closed("channel closed"));
    return Err(*ctx.Err());
  }

  // Waits up to timeout; nullopt on timeout or when closed and drained.
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    base::MutexLock lock(mu_);
    cv_.WaitFor(mu_, timeout, [&]() VYX_REQUIRES(mu_) { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  std::optional<T> TryRecv() {
    base::MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  void Close() {
    base::MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }
  bool Closed() const {
    base::MutexLock lock(mu_);
    return closed_;
  }
  size_t Size() const {
    base::MutexLock lock(mu_);
    return items_.size();
  }

 private:
  // Takes the front item and wakes the senders waiting for room.
  T PopLocked() VYX_REQUIRES(mu_) {
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.NotifyAll();
    return v;
  }
  void Poke() {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  }

  const size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<T> items_ VYX_GUARDED_BY(mu_);
  bool closed_ VYX_GUARDED_BY(mu_) = false;
};

}  // namespace base
