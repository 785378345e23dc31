// Context carries cancellation, a cancel reason and an optional deadline from a caller to the work
// it starts, parent to child. A Context is a cheap handle; every method is safe from any thread.
// Cancelled contexts report "context canceled", expired ones "context deadline exceeded".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

class Context;
using CancelFunc = std::function<void()>;
// Cancels with a reason that Cause() reports; Err() still reads "context canceled".
using CancelCauseFunc = std::function<void(Error)>;

namespace internal {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Unregisters an OnDone callback when destroyed (unless it already ran). When the callback is
  // running on another thread at that moment, the destructor waits for it to return, so a callback
  // never outlives its registration and may use what the registering scope owns. So never drop a
  // registration while holding a lock that its callback takes.
  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    Registration(std::weak_ptr<internal::ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    std::weak_ptr<internal::ContextState> state_;
    uint64_t id_ = 0;
  };

  // A context that is never cancelled and has no deadline.
  static Context Background();

  bool IsDone() const;
  // The error once done ("context canceled" or "context deadline exceeded"), else nullopt.
  std::optional<Error> Err() const;
  // Ok() while live, else the error of Err().
  Status Check() const;
  // The reason given to a CancelCauseFunc, else the same as Err().
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or the timeout passes; true when done.
  bool WaitFor(Clock::duration timeout) const;

  // Runs fn once when the context is done: at once on this thread if it already is, else on the
  // cancelling thread. Keep fn short and non-blocking (wake a poll, kill a process, close a socket).
  Registration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelCauseFunc> WithCancelCause(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// Sleeps for d or until ctx is done; returns the context's error in the latter case.
Status SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace base
