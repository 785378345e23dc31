#include "vyx-harness/js/interp.h"

#include <cmath>
#include <limits>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "vyx-harness/js/parser.h"
#include "vyx-harness/js/thread.h"

namespace vyx::js {

namespace internal {
// The tree that the code running on this thread belongs to; functions made by that code keep it.
thread_local const std::shared_ptr<const Program>* g_tree = nullptr;
constinit thread_local BudgetCache g_budget{nullptr, 0, 0, 0, 0};
}  // namespace internal

using internal::BudgetCache;
using internal::g_budget;
using internal::kDepthChunk;
using internal::kDepthSpare;
using internal::kStepChunk;

Interp::Entry::Entry(Interp* in) : in_(in) {
  BudgetCache& c = g_budget;
  saved_ = {c.owner, c.reserved, c.used, c.next, c.end};
  active_ = c.owner != in;
  if (active_) c = BudgetCache{in, 0, 0, 0, 0};
}

Interp::Entry::~Entry() {
  if (!active_) return;
  BudgetCache& c = g_budget;
  if (c.reserved > 0) in_->depth_.fetch_sub(c.reserved, std::memory_order_relaxed);
  if (c.end > c.next) in_->steps_.fetch_sub(c.end - c.next, std::memory_order_relaxed);
  c = BudgetCache{saved_.owner, saved_.reserved, saved_.used, saved_.next, saved_.end};
}

int64_t TruncInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Interp::Interp(HostMap host, int64_t step_budget)
    : global_(NewEnv(nullptr)), host_(std::move(host)), step_budget_(step_budget) {}

Interp::~Interp() {
  // Every task has ended (each held the interpreter): no one evaluates any more, so the captured
  // scopes can be emptied, which breaks the cycles between scopes and the functions they hold.
  std::vector<std::weak_ptr<Env>> captured;
  {
    base::MutexLock lock(captured_mu_);
    captured.swap(captured_);
  }
  for (auto& w : captured) {
    if (EnvPtr e = w.lock()) e->BreakCycles();
  }
  global_->BreakCycles();
}

std::shared_ptr<Interp> New(HostMap host, int64_t step_budget) {
  auto in = std::make_shared<Interp>(std::move(host), step_budget);
  InstallGlobals(*in);
  return in;
}

base::Error Interp::SignalToError(Signal s) {
  switch (s.kind) {
    case Signal::Kind::kError:
      return std::move(*s.error);
    case Signal::Kind::kReturn:
      return base::Error("return");
    case Signal::Kind::kBreak:
      return base::Error("break");
    case Signal::Kind::kContinue:
      return base::Error("continue");
  }
  return base::Error("js: unknown signal");
}

base::Result<Value> Interp::RunEvalCtx(const base::Context& ctx, std::string_view src) {
  std::optional<base::Result<Value>> out;
  RunOnLargeStack([&] {
    auto prog = Parse(src);
    if (!prog) {
      out = base::Err(prog.error());
      return;
    }
    out = RunWithCtx(ctx, *prog);
  });
  return std::move(*out);
}

base::Result<Value> Interp::RunWithCtx(const base::Context& ctx,
                                       std::shared_ptr<const Program> prog) {
  {
    base::MutexLock lock(ctx_mu_);
    ctx_ = ctx;
    steps_.store(0);
  }
  std::optional<base::Result<Value>> out;
  RunOnLargeStack([&] {
    Entry entry(this);
    out = Run(prog);
  });
  return std::move(*out);
}

base::Result<Value> Interp::Run(const std::shared_ptr<const Program>& prog) {
  const auto* saved = internal::g_tree;
  internal::g_tree = &prog;
  base::ScopeExit restore([&] { internal::g_tree = saved; });
  Value last;
  for (const Node* s : prog->stmts) {
    Eval r = EvalStmt(s, global_);
    if (!r) {
      if (r.error().kind == Signal::Kind::kReturn) return Await(r.error().value);
      return base::Err(SignalToError(std::move(r.error())));
    }
    last = std::move(*r);
  }
  return last;
}

base::Result<Value> Interp::CallValue(const Value& fn, std::vector<Value> args) {
  if (!fn.IsFunction()) return base::Err(RtErr("value is not a function"));
  std::optional<base::Result<Value>> out;
  RunOnLargeStack([&] {
    Entry entry(this);
    Eval r = CallFn(fn, std::move(args));
    if (!r) {
      out = base::Err(SignalToError(std::move(r.error())));
      return;
    }
    out = Await(*r);
  });
  return std::move(*out);
}

base::Status Interp::EnterSlow() {
  BudgetCache& c = g_budget;
  int want = 1;
  if (c.owner == this) {
    if (c.used < c.reserved) {
      ++c.used;
      return base::Ok();
    }
    // Chunks only while the budget is far from spent, so that spare units never decide a limit.
    if (depth_.load(std::memory_order_relaxed) < kMaxDepth / 2) want = kDepthChunk;
  }
  int d = depth_.load(std::memory_order_relaxed);
  int take;
  do {
    if (d >= kMaxDepth) {
      return base::Err(
          RtErr("nesting depth exceeds {} (runaway recursion or expression chain)", kMaxDepth));
    }
    take = std::min(want, kMaxDepth - d);
  } while (!depth_.compare_exchange_weak(d, d + take, std::memory_order_relaxed));
  if (c.owner == this) {
    c.reserved += take;
    ++c.used;
  }
  return base::Ok();
}

void Interp::TrimDepth() {
  BudgetCache& c = g_budget;
  if (c.owner == this && c.reserved > c.used) {
    depth_.fetch_sub(c.reserved - c.used, std::memory_order_relaxed);
    c.reserved = c.used;
  }
}

base::Result<Value> Interp::Await(const Value& v) {
  if (!v.IsFuture()) return v;
  TrimDepth();
  return AwaitValue(v);
}

void Interp::LeaveSlow() {
  BudgetCache& c = g_budget;
  if (c.owner != this) {
    depth_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  --c.used;
  if (c.reserved - c.used > kDepthSpare) {
    int give = c.reserved - c.used - kDepthChunk;
    depth_.fetch_sub(give, std::memory_order_relaxed);
    c.reserved -= give;
  }
}

base::Status Interp::TickSlow() {
  BudgetCache& c = g_budget;
  int64_t s;
  if (c.owner == this) {
    if (c.next == c.end) {
      c.next = steps_.fetch_add(kStepChunk, std::memory_order_relaxed);
      c.end = c.next + kStepChunk;
    }
    s = ++c.next;
  } else {
    s = steps_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  if (s > step_budget_ || s % kCancelCheckEvery == 0) return CheckStep(s);
  return base::Ok();
}

base::Status Interp::CheckStep(int64_t s) {
  if (s > step_budget_) {
    return base::Err(
        RtErr("script step budget exceeded ({} steps); likely an infinite loop", step_budget_));
  }
  if (s % kCancelCheckEvery == 0) {
    std::optional<base::Error> err;
    {
      base::MutexLock lock(ctx_mu_);
      if (ctx_) err = ctx_->Err();
    }
    if (err) return base::Err(RtErr("script cancelled: {}", err->Message()));
  }
  return base::Ok();
}

namespace {

Signal ErrorSignal(base::Error e) {
  return Signal{Signal::Kind::kError, Value(), std::move(e)};
}

}  // namespace

Eval Interp::CallFn(const Value& fnv, std::vector<Value> args) {
  const Fn& fn = fnv.AsFn();
  if (fn.native) {
    TrimDepth();
    base::Result<Value> r = fn.native(*this, args);
    if (!r) return tl::unexpected(ErrorSignal(std::move(r.error())));
    return std::move(*r);
  }
  if (!fn.async) return ExecUserFn(fn, std::move(args));
  auto future = std::make_shared<Future>();
  auto self = shared_from_this();
  auto fnp = fnv.FnPtr();
  base::Status started =
      StartTask([self, fnp, future, args = std::move(args)]() mutable {
        Eval r = [&] {
          Entry entry(self.get());
          return self->ExecUserFn(*fnp, std::move(args));
        }();
        if (r) {
          future->Put(std::move(*r));
        } else {
          future->Put(base::Err(SignalToError(std::move(r.error()))));
        }
      });
  if (!started) return tl::unexpected(ErrorSignal(std::move(started.error())));
  return Value::MakeFuture(std::move(future));
}

Eval Interp::ExecUserFn(const Fn& fn, std::vector<Value> args) {
  const auto* f = static_cast<const FuncNode*>(fn.node);
  EnvPtr scope = NewScope(fn.env);
  scope->Reserve(f->params.size());
  for (size_t i = 0; i < f->params.size(); ++i) {
    scope->Declare(f->params[i].text, f->params[i].hash,
                   i < args.size() ? std::move(args[i]) : Value());
  }
  return RunUserFn(fn, scope);
}

Eval Interp::RunUserFn(const Fn& fn, const EnvPtr& env) {
  if (auto st = Enter(); !st) return tl::unexpected(ErrorSignal(std::move(st.error())));
  base::ScopeExit leave([&] { Leave(); });
  const auto* f = static_cast<const FuncNode*>(fn.node);
  const auto* saved = internal::g_tree;
  internal::g_tree = &fn.tree;
  base::ScopeExit restore([&] { internal::g_tree = saved; });

  if (f->expr != nullptr) {
    Eval r = EvalExpr(f->expr, env);
    if (!r) return r;
    if (r->IsFuture()) {
      base::Result<Value> a = Await(*r);
      if (!a) return tl::unexpected(ErrorSignal(std::move(a.error())));
      return std::move(*a);
    }
    return r;
  }
  Eval r = ExecBody(f->body, env);
  if (r) return Value();
  if (r.error().kind != Signal::Kind::kReturn) return r;
  Value v = std::move(r.error().value);
  if (v.IsFuture()) {
    base::Result<Value> a = Await(v);
    if (!a) return tl::unexpected(ErrorSignal(std::move(a.error())));
    return std::move(*a);
  }
  return v;
}

std::shared_ptr<Future> NewFuture(std::function<base::Result<Value>()> work) {
  auto future = std::make_shared<Future>();
  base::Status started = StartTask([future, work = std::move(work)] { future->Put(work()); });
  if (!started) future->Put(base::Err(started.error()));
  return future;
}

}  // namespace vyx::js
