// Mutexes whose contracts clang's thread-safety analysis checks (see thread_annotations.h).
//   Mutex + MutexLock             exclusive lock held for a scope
//   TimedMutex + TimedMutexLock   the same, and a try with a time limit
//   SharedMutex + ReaderLock/WriterLock
//   CondVar                       waits on a Mutex the caller holds
// Members a mutex protects carry VYX_GUARDED_BY(mu_); functions that expect it held carry
// VYX_REQUIRES(mu_). Every type here is safe from any thread; none is copyable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace base {

class CondVar;

class VYX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Prefer MutexLock; these are for a hold that no scope expresses.
  void Lock() VYX_ACQUIRE() { mu_.lock(); }
  void Unlock() VYX_RELEASE() { mu_.unlock(); }
  bool TryLock() VYX_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A Mutex that can also be tried for a limited time.
class VYX_CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void Lock() VYX_ACQUIRE() { mu_.lock(); }
  void Unlock() VYX_RELEASE() { mu_.unlock(); }
  // True when the mutex was taken within the timeout.
  template <typename Rep, typename Period>
  bool TryLockFor(std::chrono::duration<Rep, Period> timeout) VYX_TRY_ACQUIRE(true) {
    return mu_.try_lock_for(timeout);
  }

 private:
  std::timed_mutex mu_;
};

// Holds a mutex from construction to destruction. Unlock()/Lock() let it go and take it again
// inside the scope (work that must run unlocked); the destructor releases only what it holds.
template <typename M>
class VYX_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mu) VYX_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~ScopedLock() VYX_RELEASE() {
    if (held_) mu_.Unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void Unlock() VYX_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() VYX_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};
using MutexLock = ScopedLock<Mutex>;
using TimedMutexLock = ScopedLock<TimedMutex>;

// A readers-writer mutex: many ReaderLocks or one WriterLock at a time.
class VYX_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() VYX_ACQUIRE() { mu_.lock(); }
  void Unlock() VYX_RELEASE() { mu_.unlock(); }
  void LockShared() VYX_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() VYX_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class VYX_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) VYX_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() VYX_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class VYX_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VYX_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() VYX_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex. Every wait requires the mutex held, releases it while
// blocked and holds it again on return. Predicates run with the mutex held; a predicate lambda
// that reads guarded members says so: [&]() VYX_REQUIRES(mu_) { return ready_; }.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // Blocks until notified (or woken spuriously).
  void Wait(Mutex& mu) VYX_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Blocks until `done()` is true.
  template <typename Pred>
  void Wait(Mutex& mu, Pred done) VYX_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, std::move(done));
    lock.release();
  }
  // Blocks until notified or the deadline; false when the deadline passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Duration> deadline) VYX_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  // Blocks until `done()` is true or the timeout; returns `done()`.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred done) VYX_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool ok = cv_.wait_for(lock, timeout, std::move(done));
    lock.release();
    return ok;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace base
