// Chan<T> is a bounded queue between tasks with close, in the manner of a buffered channel.
// Capacity is at least one; a Chan of capacity 1 serves as a one-slot reply. Safe from any thread.
// After Close(), sends fail and receivers drain what is left, then get a kClosed error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v if there is room; false when full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room; fails when ctx is done or the channel closed.
  Status Send(const Context& ctx, T v) {
    auto wake = ctx.OnDone([this] { Poke(); });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.IsDone(); });
      if (closed_) return Err(Error::Closed("send on closed channel"));
      if (items_.size() >= capacity_) return Err(*ctx.Err());
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return Ok();
  }

  // Waits for an item; fails when ctx is done, or when the channel is closed and drained.
  Result<T> Recv(const Context& ctx) {
    auto wake = ctx.OnDone([this] { Poke(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.IsDone(); });
    if (!items_.empty()) return PopLocked(lock);
    if (closed_) return Err(Error::Closed("channel closed"));
    return Err(*ctx.Err());
  }

  // Waits up to timeout; nullopt on timeout or when closed and drained.
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  T PopLocked(std::unique_lock<std::mutex>& lock) {
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return v;
  }
  void Poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // GUARDED_BY(mu_)
  bool closed_ = false;  // GUARDED_BY(mu_)
};

}  // namespace base
