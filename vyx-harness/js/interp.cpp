/*
 * Runs parsed scripts and calls script functions while holding every thread of a run to shared
 * limits on steps, nesting, memory, computing time and printed bytes. Outside calls go through
 * OnLargeStack and Contained, then an Entry that ties the thread to the interpreter, and only then
 * evaluate; async functions do the same on a task of their own and hand back a future. The shared
 * counters are atomics, and each thread draws units from them in chunks into g_budget, so most
 * steps and calls touch no shared memory. Scopes that outlive their use are kept in kept_ and
 * looked at again later, since scopes and functions can hold each other in cycles.
 */
#include "vyx-harness/js/interp.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/js/parser.h"
#include "vyx-harness/js/thread.h"

namespace vyx::js {

namespace internal {
// The tree that the code running on this thread belongs to; functions made by that code keep it.
thread_local const std::shared_ptr<const Program>* g_tree = nullptr;
// A null owner means that the thread is inside no interpreter; the slow paths then count straight
// on the shared counters, one unit at a time.
constinit thread_local BudgetCache g_budget{nullptr, 0, 0, 0, 0, 0, 0, 0};
}  // namespace internal

using internal::BudgetCache;
using internal::g_budget;
using internal::kDepthChunk;
using internal::kDepthSpare;
using internal::kStepChunk;

// Only the outermost entry of a thread into a given interpreter is active. A nested one, as when a
// native function calls back into the script, shares the cache that is already there. Entering a
// different interpreter sets the current cache aside in saved_ until this entry ends.
Interp::Entry::Entry(Interp* in) : in_(in), saved_(g_budget) {
  active_ = saved_.owner != in;
  if (!active_) return;
  g_budget = BudgetCache{in, 0, 0, 0, 0, 0, 0, ThreadCpuNs()};
  mem_.emplace(in->mem_);
  // Comes last because it may block while another thread has the run stopped.
  in->Resume();
}

Interp::Entry::~Entry() {
  if (!active_) return;
  in_->Pause();
  // Must precede the restore of saved_: it reads the owner and the CPU mark from the current
  // cache.
  in_->CountCompute();
  BudgetCache& c = g_budget;
  // Units drawn but not used go back, or every finished task would leave the shared counts too
  // high and bring the limits nearer.
  if (c.reserved > 0) in_->depth_.fetch_sub(c.reserved, std::memory_order_relaxed);
  if (c.end > c.next) in_->steps_.fetch_sub(c.end - c.next, std::memory_order_relaxed);
  mem_.reset();
  c = saved_;
}

// Drops the fraction toward zero (2.9 gives 2, -2.9 gives -2), turns NaN into 0 and clamps the
// rest, because casting a double outside the int64 range is undefined.
int64_t TruncInt(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest int64, so the comparison has to
  // include equality.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Interp::Interp(HostMap host, Limits limits)
    : global_(NewEnv(nullptr)),
      host_(std::move(host)),
      limits_(limits),
      mem_(MemAccount::New(limits.memory)) {}

Interp::~Interp() {
  // Every task has ended (each held the interpreter): no one evaluates any more, so the kept
  // scopes can be emptied, which breaks the cycles between scopes and the functions they hold.
  // The global scope goes first: what only it held goes with it, without being looked at.
  std::vector<std::weak_ptr<Env>> kept;
  {
    base::MutexLock lock(kept_mu_);
    kept.swap(kept_);
  }
  global_->BreakCycles();
  for (auto& w : kept) {
    if (EnvPtr e = w.lock()) e->BreakCycles();
  }
  mem_->Release();  // values still held elsewhere keep the account until they are freed
}

// Ends the use of a scope that others may hold. If it can't be shown unreachable now, it goes on
// the kept list for a later look.
void Interp::RetireShared(const EnvPtr& scope) {
  if (!Env::BreakIfUnreachable(scope, 1)) Remember(scope);
}

// Most calls just append a weak reference. When the list reaches look_again_at_, the call takes
// the whole list and sorts out which scopes can be broken up.
void Interp::Remember(const EnvPtr& scope) {
  std::vector<EnvPtr> again;
  size_t looked = 0;
  try {
    std::vector<std::weak_ptr<Env>> kept;
    {
      base::MutexLock lock(kept_mu_);
      kept_.push_back(scope);
      if (kept_.size() < look_again_at_) return;
      // Taking the list out lets the search run without kept_mu_, so other threads can go on
      // adding scopes meanwhile.
      kept.swap(kept_);
    }
    // What held the scopes kept so far from outside may have let go of them since.
    again.reserve(kept.size());
    // Scopes that were freed in the meantime fail to lock and drop out here.
    for (const auto& w : kept) {
      if (EnvPtr e = w.lock()) again.push_back(std::move(e));
    }
    // With the other threads stopped the scopes can be examined together, which also finds groups
    // that hold only each other. Otherwise each is tried by itself.
    if (StopOthers()) {
      base::ScopeExit resume([&] { ResumeOthers(); });
      looked = Env::BreakUnreachable(again);
    } else {
      std::erase_if(again, [](const EnvPtr& e) { return Env::BreakIfUnreachable(e, 1); });
    }
  } catch (const std::bad_alloc&) {
    // Short of memory (maybe unwinding from it): the scopes in hand stay kept, as they were.
  }
  base::MutexLock lock(kept_mu_);
  kept_.insert(kept_.end(), again.begin(), again.end());
  // The next look waits until the list has grown in proportion to what this one cost, so the
  // searches stay cheap per scope added. With 1000 scopes left and 8000 looked at, the candidates
  // are 2000 and 3000, so the next look comes at 3000, or at kLookAgainFrom if that is higher.
  look_again_at_ = std::max({kLookAgainFrom, 2 * kept_.size(), kept_.size() + looked / 4});
}

void Interp::Resume() {
  for (;;) {
    // Counting in before reading stopped_ mirrors StopOthers, which sets stopped_ before reading
    // running_. Both use sequentially consistent order, so at least one side sees the other; with
    // either pair swapped, both could go ahead.
    running_.fetch_add(1);
    if (!stopped_.load()) return;
    // The count is withdrawn for the wait, and the loop starts over afterwards because another
    // stop may have begun by then.
    running_.fetch_sub(1);
    base::MutexLock lock(stop_mu_);
    stop_cv_.Wait(stop_mu_, [&]() VYX_REQUIRES(stop_mu_) { return !stopped_.load(); });
  }
}

// Tries to make the caller the only thread evaluating, without waiting for the others: if one is
// still in, the stop is undone and the answer is false. After true the caller must call
// ResumeOthers.
bool Interp::StopOthers() {
  if (g_budget.owner != this || stopped_.exchange(true)) return false;
  // A thread that comes in from now on sees stopped_ and waits; one already in shows in running_.
  if (running_.load() == 1) return true;
  ResumeOthers();
  return false;
}

void Interp::ResumeOthers() {
  {
    // Clearing the flag under the mutex keeps a waiter from testing it, missing the notification
    // and then sleeping on.
    base::MutexLock lock(stop_mu_);
    stopped_.store(false);
  }
  stop_cv_.NotifyAll();
}

std::shared_ptr<Interp> New(HostMap host, Limits limits) {
  // The interpreter has to live in a shared_ptr, since async calls use shared_from_this to keep it
  // alive.
  auto in = std::make_shared<Interp>(std::move(host), limits);
  InstallGlobals(*in);
  return in;
}

base::Error Interp::SignalToError(Signal s) {
  switch (s.kind) {
    case Signal::Kind::kError:
      // A signal of kind kError must carry an error; it is read here without a test.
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
  return OnLargeStack([&]() -> base::Result<Value> {
    base::Result<std::shared_ptr<Program>> prog;
    {
      // Parsing has the run's bounds: its memory counts on the run's budget, its time is limited.
      MemBinding counted(mem_);
      // The context is handed over directly because RunWithCtx has not stored it in ctx_ yet.
      prog = Parse(src, ParseLimits{ctx, limits_.compute});
    }
    if (!prog) return base::Err(prog.error());
    return RunWithCtx(ctx, *prog);
  });
}

base::Result<Value> Interp::RunWithCtx(const base::Context& ctx,
                                       std::shared_ptr<const Program> prog) {
  {
    base::MutexLock lock(ctx_mu_);
    ctx_ = ctx;
    // Each run starts its counts afresh. The depth count is left alone, as its units are given
    // back when calls and entries end.
    steps_.store(0);
    compute_ns_.store(0);
    printed_.store(0);
    spent_.reset();
    spent_told_.store(false);
  }
  base::Result<Value> r = OnLargeStack([&] {
    Entry entry(this);
    return Run(prog);
  });
  // A script can catch a budget error with try and finish normally, so the recorded budget error
  // takes precedence over whatever the run returned.
  if (auto spent = SpentBudget()) return base::Err(std::move(*spent));
  return r;
}

std::optional<base::Error> Interp::SpentBudget() const {
  {
    base::MutexLock lock(ctx_mu_);
    if (spent_) return spent_;
  }
  if (mem_->Spent()) return mem_->SpentError();
  return std::nullopt;
}

// Records the first budget error of the run and calls the host's hook at most once. The hook runs
// outside ctx_mu_, so it may call code that takes that lock.
base::Error Interp::BudgetSpent(base::Error e) {
  {
    base::MutexLock lock(ctx_mu_);
    if (!spent_) spent_ = e;
  }
  if (!spent_told_.exchange(true) && OnBudgetSpent) OnBudgetSpent();
  return e;
}

base::Result<Value> Interp::OnLargeStack(const std::function<base::Result<Value>()>& body) {
  std::optional<base::Result<Value>> out;
  // The body writes into out by reference, so it has to be finished when RunOnLargeStack reports
  // success.
  base::Status started = RunOnLargeStack([&] { out = Contained(body); });
  if (!started) return base::Err(started.error());
  return std::move(*out);
}

base::Result<Value> Interp::Contained(const std::function<base::Result<Value>()>& body) {
  try {
    base::Result<Value> r = body();
    // A charge that did not fit failed its own code at once, maybe with no step after it that
    // would have told the host.
    if (mem_->Spent()) (void)BudgetSpent(mem_->SpentError());
    return r;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // The process is short of memory: every task of the run ends at its next step.
  mem_->MarkSpent();
  return base::Err(BudgetSpent(RtErr("out of memory: an allocation of the script failed")));
}

base::Result<Value> Interp::Run(const std::shared_ptr<const Program>& prog) {
  const auto* saved = internal::g_tree;
  internal::g_tree = &prog;
  base::ScopeExit restore([&] { internal::g_tree = saved; });
  Value last;
  for (const Node* s : prog->stmts) {
    Eval r = EvalStmt(s, global_);
    if (!r) {
      // A return at top level ends the program, and its value is awaited; the value of a last
      // statement is passed on as it is.
      if (r.error().kind == Signal::Kind::kReturn) return Await(r.error().value);
      return base::Err(SignalToError(std::move(r.error())));
    }
    last = std::move(*r);
  }
  return last;
}

// Continues on the counts of the current run: unlike RunWithCtx, it resets nothing.
base::Result<Value> Interp::CallValue(const Value& fn, std::vector<Value> args) {
  if (!fn.IsFunction()) return base::Err(RtErr("value is not a function"));
  return OnLargeStack([&]() -> base::Result<Value> {
    Entry entry(this);
    Eval r = CallFn(fn, std::move(args));
    if (!r) return base::Err(SignalToError(std::move(r.error())));
    return Await(*r);
  });
}

// Takes one unit of nesting depth, from this thread's reserve if it has one to spare. The limit
// holds for the sum over all threads, not for each.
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
          RtErr("nesting depth exceeds {} levels, counting every call and every nested expression "
                "(runaway recursion or expression chain)",
                kMaxDepth));
    }
    // A failed exchange reloads d, so the limit and the amount are worked out again from the fresh
    // count.
    take = std::min(want, kMaxDepth - d);
  } while (!depth_.compare_exchange_weak(d, d + take, std::memory_order_relaxed));
  if (c.owner == this) {
    c.reserved += take;
    ++c.used;
  }
  return base::Ok();
}

// Returns the spare units before a wait or a native call, where they would sit idle while counting
// against the other threads.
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
  // A waiting thread runs no code: it does not keep another from stopping the others.
  bool counted = g_budget.owner == this;
  if (counted) Pause();
  base::ScopeExit resume([&] {
    if (counted) Resume();
  });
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
    // Leaves exactly one chunk spare. Say 40 are reserved, 10 used and a chunk is 8: 22 go back
    // and 18 stay. The margin keeps calls that go up and down by one level off the shared counter.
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
    // Step numbers start at 1: a chunk taken at count 0 yields 1 up to kStepChunk. A step equal to
    // the limit is still allowed.
    s = ++c.next;
  } else {
    s = steps_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  // Work counted in bulk may have jumped over the step of a periodic check.
  bool check_due = c.owner == this && s / kCancelCheckEvery != c.checked / kCancelCheckEvery;
  if (s > limits_.steps || mem_->Spent() || check_due || s % kCancelCheckEvery == 0) return CheckStep(s);
  return base::Ok();
}

// Turns the bytes gathered in work into steps and keeps the remainder for next time; at 100 bytes
// a step, 250 would give 2 steps and leave 50. It tests no limit itself; the next tick does.
void Interp::SpendSteps() {
  BudgetCache& c = g_budget;
  int64_t k = c.work / kBytesPerStep;
  c.work %= kBytesPerStep;
  if (c.end - c.next >= k) {
    c.next += k;
    return;
  }
  // Past this thread's chunk: the rest goes straight onto the shared count, and the next step
  // takes a new chunk, which sees it.
  steps_.fetch_add(k - (c.end - c.next), std::memory_order_relaxed);
  c.next = c.end;
}

void Interp::CountCompute() {
  BudgetCache& c = g_budget;
  if (c.owner != this) return;
  int64_t now = ThreadCpuNs();
  compute_ns_.fetch_add(now - c.cpu_mark, std::memory_order_relaxed);
  // Moving the mark keeps any stretch of time from being counted twice. The total is the sum over
  // threads, so two busy threads use it up twice as fast.
  c.cpu_mark = now;
}

// Counts the text against the print cap and returns what may be shown, or nothing once the cap was
// passed. A count of cap + 1 marks that state, so only the print that crosses the cap carries the
// note.
std::optional<std::string> Interp::ClipPrint(std::string text) {
  const size_t cap = limits_.print;
  size_t old = printed_.load(std::memory_order_relaxed);
  size_t next;
  do {
    if (old > cap) return std::nullopt;
    // With a cap of 100 and 90 printed, 15 more bytes set the count to 101 and at most 10 of them
    // are kept; exactly 10 would fit whole with no note. Subtracting first avoids overflow in the
    // sum.
    next = text.size() <= cap - old ? old + text.size() : cap + 1;
  } while (!printed_.compare_exchange_weak(old, next, std::memory_order_relaxed));
  if (next <= cap) return text;
  std::string out(base::utf8::TruncateBytes(text, cap - old));
  out += fmt::format("… [output cap reached: the script printed more than {} bytes; the rest is dropped]", cap);
  return out;
}

base::Status Interp::CheckStep(int64_t s) {
  if (s > limits_.steps) {
    return base::Err(BudgetSpent(
        RtErr("script step budget exceeded ({} steps); likely an infinite loop", limits_.steps)));
  }
  if (mem_->Spent()) return base::Err(BudgetSpent(mem_->SpentError()));
  BudgetCache& c = g_budget;
  bool periodic = s % kCancelCheckEvery == 0;
  if (c.owner == this && s / kCancelCheckEvery != c.checked / kCancelCheckEvery) {
    c.checked = s;
    periodic = true;
  }
  if (periodic) {
    CountCompute();
    if (compute_ns_.load(std::memory_order_relaxed) > limits_.compute.count()) {
      return base::Err(BudgetSpent(
          RtErr("script computing time limit exceeded ({}); likely an endless computation",
                base::DurationText(limits_.compute))));
    }
    std::optional<base::Error> err;
    {
      base::MutexLock lock(ctx_mu_);
      if (ctx_) err = ctx_->Err();
    }
    // Cancelling is not recorded as a spent budget, so it doesn't reach the host's hook.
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
    base::Result<Value> r = fn.native->fn(*this, args);
    if (!r) return tl::unexpected(ErrorSignal(std::move(r.error())));
    return std::move(*r);
  }
  if (!fn.async) return ExecUserFn(fn, std::move(args));
  auto future = std::make_shared<Future>();
  auto self = shared_from_this();
  auto fnp = fnv.FnPtr();
  base::Status started =
      StartTask([self, fnp, future, args = std::move(args)]() mutable {
        // Contained turns a failed allocation into an error, so the future is still filled and its
        // waiters wake. The entry ends before Put, so the task's unused units are back by then.
        future->Put(self->Contained([&]() -> base::Result<Value> {
          Entry entry(self.get());
          Eval r = self->ExecUserFn(*fnp, std::move(args));
          if (!r) return base::Err(SignalToError(std::move(r.error())));
          return std::move(*r);
        }));
      });
  if (!started) return tl::unexpected(ErrorSignal(std::move(started.error())));
  return Value::MakeFuture(std::move(future));
}

Eval Interp::ExecUserFn(const Fn& fn, std::vector<Value> args) {
  const auto* f = static_cast<const FuncNode*>(fn.node);
  // The parent is the scope where the function was made, not the caller's. Missing arguments
  // become undefined and surplus ones are ignored.
  OwnScope scope(*this, NewScope(fn.env));
  scope.env->Reserve(f->params.size());
  for (size_t i = 0; i < f->params.size(); ++i) {
    scope.env->Declare(f->params[i].text, f->params[i].hash,
                       i < args.size() ? std::move(args[i]) : Value());
  }
  return RunUserFn(fn, scope.env);
}

Eval Interp::RunUserFn(const Fn& fn, const EnvPtr& env) {
  if (auto st = Enter(); !st) return tl::unexpected(ErrorSignal(std::move(st.error())));
  // Set up only after Enter succeeded, so that each unit taken is given back exactly once.
  base::ScopeExit leave([&] { Leave(); });
  const auto* f = static_cast<const FuncNode*>(fn.node);
  const auto* saved = internal::g_tree;
  // Functions made during this call must keep the tree of this function's code, which may differ
  // from the caller's.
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
  // A block body that ends without return gives undefined, whatever its last statement produced.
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
  base::Status started = StartTask([future, work = std::move(work)] {
    try {
      future->Put(work());
    } catch (const std::bad_alloc&) {
      future->Put(base::Err(RtErr("out of memory: an allocation of the task failed")));
    }
  });
  // A task that can't start still yields a filled future, so the error shows up when it is
  // awaited.
  if (!started) future->Put(base::Err(started.error()));
  return future;
}

}  // namespace vyx::js
