#include "base/context.h"

#include <map>
#include <queue>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace base {
namespace internal {

struct ContextState : std::enable_shared_from_this<ContextState> {
  bool never_done = false;
  base::Mutex mu;
  base::CondVar cv;
  bool done VYX_GUARDED_BY(mu) = false;
  std::optional<Error> err VYX_GUARDED_BY(mu);
  std::optional<Error> cause VYX_GUARDED_BY(mu);
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks VYX_GUARDED_BY(mu);
  uint64_t next_id VYX_GUARDED_BY(mu) = 1;
  // The callback being run by Cancel and its thread, so that dropping its registration can wait.
  uint64_t running_id VYX_GUARDED_BY(mu) = 0;
  std::thread::id running_thread VYX_GUARDED_BY(mu);
  base::CondVar ran;
  Context::Registration parent_registration VYX_GUARDED_BY(mu);

  void Cancel(const Error& e, const Error& why) {
    Context::Registration leave_parent;
    {
      base::MutexLock lock(mu);
      if (done) return;
      done = true;
      err = e;
      cause = why;
      leave_parent = std::move(parent_registration);
    }
    cv.NotifyAll();
    // One callback at a time, each taken out under the lock: a registration dropped meanwhile
    // removes its callback before it runs, or waits for it when it is running.
    for (;;) {
      std::function<void()> fn;
      {
        base::MutexLock lock(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running_id = first->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      fn();
      {
        base::MutexLock lock(mu);
        running_id = 0;
      }
      ran.NotifyAll();
    }
  }
};

namespace {

// One thread fires every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the whole process
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      base::MutexLock lock(mu_);
      queue_.push(Entry{when, std::move(state)});
    }
    cv_.NotifyOne();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    base::MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.WaitUntil(mu_, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.Unlock();
      state->Cancel(Error::DeadlineExceeded(), Error::DeadlineExceeded());
      lock.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_ VYX_GUARDED_BY(mu_);
};

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->deadline = parent->deadline;
  return child;
}

}  // namespace
}  // namespace internal

using internal::ContextState;

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Registration drop = std::move(*this);
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    base::MutexLock lock(s->mu);
    if (s->callbacks.erase(id_) > 0) return;
    // Running on another thread: the callback may use what its owner is about to free. A callback
    // that drops its own registration does not wait for itself.
    if (s->running_id == id_ && s->running_thread != std::this_thread::get_id()) {
      s->ran.Wait(s->mu, [&]() VYX_REQUIRES(s->mu) { return s->running_id != id_; });
    }
  }
}

Context Context::Background() {
  static const auto state = [] {
    auto s = std::make_shared<ContextState>();
    s->never_done = true;
    return s;
  }();
  return Context(state);
}

bool Context::IsDone() const {
  if (state_->never_done) return false;
  base::MutexLock lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (state_->never_done) return std::nullopt;
  base::MutexLock lock(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  if (auto e = Err()) return base::Err(*e);
  return Ok();
}

std::optional<Error> Context::Cause() const {
  if (state_->never_done) return std::nullopt;
  base::MutexLock lock(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  base::MutexLock lock(state_->mu);
  state_->cv.Wait(state_->mu, [&]() VYX_REQUIRES(state_->mu) { return state_->done; });
}

bool Context::WaitFor(Clock::duration timeout) const {
  base::MutexLock lock(state_->mu);
  return state_->cv.WaitFor(state_->mu, timeout, [&]() VYX_REQUIRES(state_->mu) { return state_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (state_->never_done) return {};
  {
    base::MutexLock lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto child = internal::NewChild(parent.state_);
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> weak_parent = parent.state_;
  auto registration = parent.OnDone([weak, weak_parent] {
    auto c = weak.lock();
    auto p = weak_parent.lock();
    if (!c || !p) return;
    std::optional<Error> err, cause;
    {
      base::MutexLock lock(p->mu);
      err = p->err;
      cause = p->cause;
    }
    c->Cancel(*err, cause.value_or(*err));
  });
  {
    base::MutexLock lock(child->mu);
    if (!child->done) child->parent_registration = std::move(registration);
  }
  CancelCauseFunc cancel = [weak](Error why) {
    if (auto c = weak.lock()) c->Cancel(Error::Canceled(), why);
  };
  return {Context(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel_cause] = WithCancelCause(parent);
  return {ctx, [cancel_cause] { cancel_cause(Error::Canceled()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
    ctx.state_->deadline = deadline;
    internal::DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Status SleepFor(const Context& ctx, Context::Clock::duration d) {
  if (ctx.WaitFor(d)) return Err(*ctx.Err());
  return Ok();
}

}  // namespace base
