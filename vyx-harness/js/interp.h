// The script interpreter: runs a parsed program by walking its tree, with budgets that every task
// of the interpreter shares (nesting depth, work, the memory its values hold, computing time, what
// it prints) and cancellation through a Context.
//
// Threads: several tasks evaluate in one interpreter at once (the run, one task per asynchronous
// call, host functions that call back through CallValue). Every entry point here may be called
// from any thread; script code always runs on a large-stack thread (thread.h).
//
// Lifetime: make interpreters with New and hold them by shared_ptr. Every task that an
// interpreter starts holds it, so it outlives its work.
//
// Memory follows what the script keeps. Scopes and values are reference counted; the cycles that
// closures form (scope -> function -> scope) are found where they arise: a scope that a function
// closed over is looked at when its construct (call, block, loop round) ends, and its cycles are
// broken at once when nothing but its own values holds it. One still held from outside is kept in
// a list that is looked at again each time it doubles, and whatever is left of it is broken when
// the interpreter is finally destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "vyx-harness/js/ast.h"
#include "vyx-harness/js/value.h"

namespace vyx::js {

inline constexpr int kMaxDepth = 10000;
inline constexpr int64_t kStepBudget = 20000000;
inline constexpr int64_t kCancelCheckEvery = 1024;
// Work is counted in steps: one per statement, loop round and call, and one per kBytesPerStep
// bytes that built-ins copy, scan or convert (about what one step costs in time).
inline constexpr int64_t kBytesPerStep = 256;
// Time a run may spend computing, summed over its tasks. Time spent waiting (for sub-agents, for
// other tasks) does not count, so a run that waits on long work is never cut short by it.
inline constexpr std::chrono::seconds kComputeLimit{60};
// Bytes a run may print (console.log and the host's printing functions together).
inline constexpr size_t kPrintCap = size_t{1} << 20;

// The budgets of every run of an interpreter (memory: of the interpreter's whole life).
struct Limits {
  int64_t steps = kStepBudget;
  int64_t memory = kMemoryBudget;
  std::chrono::nanoseconds compute = kComputeLimit;
  size_t print = kPrintCap;
};

using HostMap = std::map<std::string, HostFn, std::less<>>;

class Interp;

namespace internal {
// One thread's share of one interpreter's budgets: `reserved` nesting units taken from the shared
// depth, of which `used` are in use; step numbers next+1 .. end taken from the shared step count;
// `work` bytes not yet counted as a step; the step of the last periodic check; the thread's
// CPU time when its computing was last counted. Lives here so that the evaluator's checks inline
// their common case.
struct BudgetCache {
  Interp* owner;
  int reserved;
  int used;
  int64_t next;
  int64_t end;
  int64_t work;
  int64_t checked;
  int64_t cpu_mark;
};
extern constinit thread_local BudgetCache g_budget;
inline constexpr int kDepthChunk = 32;
inline constexpr int kDepthSpare = 64;  // unused units a thread keeps at most
inline constexpr int64_t kStepChunk = 64;
}  // namespace internal

// How evaluation unwinds: a failure, or a return, break or continue travelling to its construct.
struct Signal {
  enum class Kind : uint8_t { kError, kReturn, kBreak, kContinue };
  Kind kind;
  Value value;                       // kReturn: the returned value
  std::optional<base::Error> error;  // kError
};
using Eval = tl::expected<Value, Signal>;

// The error signal of a failed evaluation step.
inline tl::unexpected<Signal> Fail(base::Error e) {
  return tl::unexpected(Signal{Signal::Kind::kError, Value(), std::move(e)});
}

class Interp : public std::enable_shared_from_this<Interp> {
 public:
  Interp(HostMap host, Limits limits);  // use New
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // The global scope; top-level declarations land here.
  const EnvPtr& Global() const { return global_; }
  const HostMap& Host() const { return host_; }

  // Sink of console.log lines; set before a run. Without it the lines are dropped. Lines pass
  // through ClipPrint first.
  std::function<void(const std::string&)> LogOut;
  // What of `text` the run may still print: all of it while the print cap allows, then the part
  // that fits (at a character boundary) followed by a note that the rest is dropped, then nothing.
  std::optional<std::string> ClipPrint(std::string text);
  // Called once per run, on the thread that found it, when the run has spent a budget (steps,
  // memory, computing time): the run can only fail from then on, so its host may stop at once
  // what the run started. Set before a run; it must be short and must not block.
  std::function<void()> OnBudgetSpent;

  // Parses and runs the source in the global scope. A parse error runs nothing.
  base::Result<Value> RunEvalCtx(const base::Context& ctx, std::string_view src);
  // Sets the context and resets the step count, the computing time and the print allowance, then
  // runs the program. A run that spent a budget fails with that budget's error, wherever it was
  // spent (in a task that nobody awaited, or caught by the script).
  base::Result<Value> RunWithCtx(const base::Context& ctx, std::shared_ptr<const Program> prog);
  // Calls a function value (script or native); a Future it returns is awaited.
  base::Result<Value> CallValue(const Value& fn, std::vector<Value> args);

  int Depth() const { return depth_.load(); }
  int64_t Steps() const { return steps_.load(); }
  int64_t StepBudget() const { return limits_.steps; }
  // The error of the budget that the current run spent (the first one found), if any.
  std::optional<base::Error> SpentBudget() const;
  // The memory that values made by this interpreter's code hold now, and the most they ever held.
  int64_t MemoryUsed() const { return mem_->Used(); }
  int64_t MemoryPeak() const { return mem_->Peak(); }
  // The memory account of the interpreter's values, for host tasks that build values or hold
  // memory for it outside its code: they bind it (MemBinding) while they work.
  MemAccount* Memory() const { return mem_; }

  // Counts work that built-ins do on the calling thread's run: `bytes` copied, scanned or
  // converted. Nothing on a thread that runs no script code. The run fails at its next step once
  // the budget is spent.
  static void Spend(int64_t bytes) {
    internal::BudgetCache& c = internal::g_budget;
    if (c.owner == nullptr) return;
    c.work += bytes;
    if (c.work >= kBytesPerStep) c.owner->SpendSteps();
  }

  // ---- evaluator internals (eval_*.cpp, builtins) ----
  base::Status Enter() {
    internal::BudgetCache& c = internal::g_budget;
    if (c.owner == this && c.used < c.reserved) [[likely]] {
      ++c.used;
      return base::Ok();
    }
    return EnterSlow();
  }
  void Leave() {
    internal::BudgetCache& c = internal::g_budget;
    if (c.owner == this && c.reserved - c.used < internal::kDepthSpare) [[likely]] {
      --c.used;
      return;
    }
    LeaveSlow();
  }
  base::Status Tick() {
    internal::BudgetCache& c = internal::g_budget;
    if (c.owner == this && c.next != c.end) [[likely]] {
      int64_t s = ++c.next;
      if (s <= limits_.steps && s % kCancelCheckEvery != 0 && !mem_->Spent()) [[likely]] return base::Ok();
      return CheckStep(s);
    }
    return TickSlow();
  }
  // Gives the spare nesting units of this thread back; called before anything that may block,
  // so that a waiting task holds only what it uses.
  void TrimDepth();
  // AwaitValue after TrimDepth.
  base::Result<Value> Await(const Value& v);

  // Marks code of this interpreter running on the calling thread, for as long as it lives.
  // The thread then takes nesting and step budget from the shared counters in small chunks, so
  // that most checks touch no shared memory. With one thread the budgets are exact; several
  // threads may each hold a few unused units of the nesting budget. The thread also counts as
  // running the interpreter's code (except while it waits in Await).
  class Entry {
   public:
    explicit Entry(Interp* in);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    Interp* in_;
    bool active_;
    internal::BudgetCache saved_;
    std::optional<MemBinding> mem_;
  };
  // Gives up a scope that a construct made for itself, when the construct ends (on every way
  // out): a shared one that nothing but its own values holds has its cycles broken, one held
  // from outside is remembered. REQUIRES: `scope` is the construct's only reference.
  void Retire(const EnvPtr& scope) {
    if (scope->IsShared()) [[unlikely]] RetireShared(scope);
  }
  // A scope that a construct made for itself, retired when it goes.
  class OwnScope {
   public:
    OwnScope(Interp& in, EnvPtr scope) : env(std::move(scope)), in_(in) {}
    [[gnu::always_inline]] ~OwnScope() { in_.Retire(env); }
    OwnScope(const OwnScope&) = delete;
    OwnScope& operator=(const OwnScope&) = delete;

    EnvPtr env;

   private:
    Interp& in_;
  };
  Eval CallFn(const Value& fn, std::vector<Value> args);
  // REQUIRES: the caller keeps fn alive for the call.
  Eval ExecUserFn(const Fn& fn, std::vector<Value> args);
  // Runs a script function's body in `scope`, a new scope under fn.env that already holds the
  // parameters. REQUIRES: the caller keeps fn alive for the call.
  Eval RunUserFn(const Fn& fn, const EnvPtr& scope);
  static base::Error SignalToError(Signal s);

 private:
  base::Result<Value> Run(const std::shared_ptr<const Program>& prog);
  // Runs body on a large stack (thread.h), Contained.
  base::Result<Value> OnLargeStack(const std::function<base::Result<Value>()>& body);
  // Runs body; an allocation that fails anywhere in it (the process is short of memory) becomes
  // its error and ends the whole run, instead of the process.
  base::Result<Value> Contained(const std::function<base::Result<Value>()>& body);
  void RetireShared(const EnvPtr& scope);
  // Adds a shared scope that outlives its construct to kept_, and looks at the list again when it
  // has doubled: all of it at once (Env::BreakUnreachable) when no other thread runs code of the
  // interpreter, else scope by scope.
  void Remember(const EnvPtr& scope);
  // The calling thread starts (or goes on) running code of the interpreter; it waits while
  // another one has stopped the others.
  void Resume();
  void Pause() { running_.fetch_sub(1); }
  // Keeps every other thread out of the interpreter's code (they wait in Resume) if none runs it
  // now besides the caller; false otherwise. REQUIRES: the caller runs code of the interpreter.
  bool StopOthers();
  void ResumeOthers();
  base::Status EnterSlow();
  void LeaveSlow();
  base::Status TickSlow();
  // The checks of step number s: the step and memory budgets, and every kCancelCheckEvery steps
  // the computing time and the context.
  base::Status CheckStep(int64_t s);
  // Records e as the budget the run spent (the first one stands) and tells the host once; gives e.
  base::Error BudgetSpent(base::Error e);
  // Turns the calling thread's counted work bytes into steps.
  void SpendSteps();
  // Adds the calling thread's computing time since it was last counted.
  void CountCompute();

  Eval EvalStmt(const Node* n, const EnvPtr& env);
  Eval ExecBody(const NodeList& body, const EnvPtr& env);
  // true: stop (break); false: go on; a Signal: anything else.
  tl::expected<bool, Signal> LoopBody(const NodeList& body, const EnvPtr& env);
  Eval EvalFor(const ForStmt* s, const EnvPtr& env);
  Eval EvalTry(const TryStmt* s, const EnvPtr& env);

  // Leaves (literals, names) only test whether one more nesting level fits, inline; everything
  // else enters a level and goes through EvalNested.
  Eval EvalExpr(const Node* n, const EnvPtr& env) {
    switch (n->kind) {
      case NodeKind::kNumLit:
        if (LeafFits()) return Value::Number(static_cast<const NumLit*>(n)->v);
        break;
      case NodeKind::kIdent:
        if (LeafFits()) return LookupIdent(static_cast<const Ident*>(n), env);
        break;
      default:
        break;
    }
    return EvalNested(n, env);
  }
  // Whether Enter would succeed now.
  bool LeafFits() const {
    const internal::BudgetCache& c = internal::g_budget;
    return (c.owner == this && c.used < c.reserved) ||
           depth_.load(std::memory_order_relaxed) < kMaxDepth;
  }
  Eval EvalNested(const Node* n, const EnvPtr& env);
  // One expression node, inside the nesting level EvalNested entered; dispatches to the steps
  // below. Every step runs on the interpreter's task and returns a failure or an error Signal
  // rather than throwing; the step budget and the context are checked at calls and loops.
  Eval EvalExprInner(const Node* n, const EnvPtr& env);
  Eval EvalTemplate(const TemplateLit* t, const EnvPtr& env);
  Eval EvalArrayLit(const ArrayLit* a, const EnvPtr& env);
  Eval EvalObjectLit(const ObjectLit* o, const EnvPtr& env);
  Eval EvalUnary(const UnaryExpr* u, const EnvPtr& env);
  // Numbers with a one-character operator skip the general BinOp dispatch.
  Eval EvalBinary(const BinaryExpr* b, const EnvPtr& env);
  // &&, || and ??: the right side only when the left does not decide.
  Eval EvalLogical(const BinaryExpr* b, const EnvPtr& env);
  // =, and the compound forms; a string += on a text only the variable holds grows in place.
  Eval EvalAssign(const AssignExpr* a, const EnvPtr& env);
  Eval EvalCall(const CallExpr* c, const EnvPtr& env);
  // `a = a.push(...)` with the same name on both sides, and its evaluation.
  static bool IsSelfPush(const AssignExpr* a);
  Eval AssignSelfPush(const AssignExpr* a, const EnvPtr& env);
  Eval Invoke(const Value& fn, const CallExpr* c, const EnvPtr& env);
  Eval GetMember(const Value& v, const std::string& name, bool opt);
  Eval GetIndex(const Value& v, const Value& idx);
  Eval LookupIdent(const Ident* id, const EnvPtr& env);
  Value MakeFunction(const FuncNode* f, const EnvPtr& env);

  EnvPtr global_;
  HostMap host_;
  const Limits limits_;
  MemAccount* const mem_;  // released by the destructor

  std::atomic<int> depth_{0};
  std::atomic<int64_t> steps_{0};
  std::atomic<int64_t> compute_ns_{0};
  std::atomic<size_t> printed_{0};
  mutable base::Mutex ctx_mu_;
  std::optional<base::Context> ctx_ VYX_GUARDED_BY(ctx_mu_);
  std::optional<base::Error> spent_ VYX_GUARDED_BY(ctx_mu_);
  std::atomic<bool> spent_told_{false};

  // Shared scopes that outlived their construct (Retire): looked at again each time their number
  // doubles (or less often, when what they hold is large), and what is left of them broken when
  // the interpreter goes away.
  static constexpr size_t kLookAgainFrom = 1024;
  base::Mutex kept_mu_;
  std::vector<std::weak_ptr<Env>> kept_ VYX_GUARDED_BY(kept_mu_);
  size_t look_again_at_ VYX_GUARDED_BY(kept_mu_) = kLookAgainFrom;
  // Threads running code of the interpreter now (in an Entry and not waiting), and whether one of
  // them has stopped the others.
  std::atomic<int> running_{0};
  std::atomic<bool> stopped_{false};
  base::Mutex stop_mu_;
  base::CondVar stop_cv_;
};

// An interpreter with an empty global scope holding the built-in globals, with the given budgets
// (tests give small ones to reach the limits quickly).
std::shared_ptr<Interp> New(HostMap host = {}, Limits limits = {});

// Built-ins (builtins.cpp, json.cpp, math.cpp, methods.cpp).
void InstallGlobals(Interp& in);
Value NativeFn(std::string name, HostFn fn);
base::Result<Value> JsonMember(const std::string& name);
base::Result<Value> MathMember(const std::string& name);
Value ConsoleLog();
using Method = base::Result<Value> (*)(Interp& in, const Value& recv, const std::vector<Value>& args);
// A built-in method of a string or array receiver, or nullptr.
Method MethodOf(const Value& recv, std::string_view name);

// JSON of the script language: compact, keys in byte order, NaN and infinities as null. The text
// stops growing once it passes kStringCap, as ToString's does.
std::string JSONStringify(const Value& v);
void WriteJSON(std::string& out, const Value& v);
// One JSON value from the start of the text; errors read "invalid JSON: ...".
base::Result<Value> JSONParse(std::string_view text);

// A double truncated toward zero into int64, clamped at the ends; NaN gives 0.
int64_t TruncInt(double d);

}  // namespace vyx::js
