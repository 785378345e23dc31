// The script interpreter: runs a parsed program by walking its tree, with a nesting budget and a
// step budget that every task of the interpreter shares, and cancellation through a Context.
//
// Threads: several tasks evaluate in one interpreter at once (the run, one task per asynchronous
// call, host functions that call back through CallValue). Every entry point here may be called
// from any thread; script code always runs on a large-stack thread (thread.h).
//
// Lifetime: make interpreters with New and hold them by shared_ptr. Every task that an
// interpreter starts holds it, so it outlives its work. When it is finally destroyed it breaks the
// reference cycles that closures form (scope -> function -> scope), so nothing leaks.
#pragma once

#include <atomic>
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

using HostMap = std::map<std::string, HostFn, std::less<>>;

class Interp;

namespace internal {
// One thread's share of one interpreter's budgets: `reserved` nesting units taken from the shared
// depth, of which `used` are in use; step numbers next+1 .. end taken from the shared step count.
// Lives here so that the evaluator's checks inline their common case.
struct BudgetCache {
  const Interp* owner;
  int reserved;
  int used;
  int64_t next;
  int64_t end;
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
  Interp(HostMap host, int64_t step_budget);  // use New
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // The global scope; top-level declarations land here.
  const EnvPtr& Global() const { return global_; }
  const HostMap& Host() const { return host_; }

  // Sink of console.log lines; set before a run. Without it the lines are dropped.
  std::function<void(const std::string&)> LogOut;

  // Parses and runs the source in the global scope. A parse error runs nothing.
  base::Result<Value> RunEvalCtx(const base::Context& ctx, std::string_view src);
  // Sets the context and resets the step count, then runs the program.
  base::Result<Value> RunWithCtx(const base::Context& ctx, std::shared_ptr<const Program> prog);
  // Calls a function value (script or native); a Future it returns is awaited.
  base::Result<Value> CallValue(const Value& fn, std::vector<Value> args);

  int Depth() const { return depth_.load(); }
  int64_t Steps() const { return steps_.load(); }
  int64_t StepBudget() const { return step_budget_; }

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
      if (s <= step_budget_ && s % kCancelCheckEvery != 0) [[likely]] return base::Ok();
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
  // threads may each hold a few unused units of the nesting budget.
  class Entry {
   public:
    explicit Entry(Interp* in);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    Interp* in_;
    bool active_;
    struct Saved {
      const Interp* owner;
      int reserved, used;
      int64_t next, end;
    } saved_;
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
  base::Status EnterSlow();
  void LeaveSlow();
  base::Status TickSlow();
  // The checks of step number s: the budget, and every kCancelCheckEvery steps the context.
  base::Status CheckStep(int64_t s);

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
  const int64_t step_budget_;

  std::atomic<int> depth_{0};
  std::atomic<int64_t> steps_{0};
  base::Mutex ctx_mu_;
  std::optional<base::Context> ctx_ VYX_GUARDED_BY(ctx_mu_);

  // Scopes that closures captured; cleared when the interpreter goes away.
  base::Mutex captured_mu_;
  std::vector<std::weak_ptr<Env>> captured_ VYX_GUARDED_BY(captured_mu_);
  size_t prune_at_ = 1024;
};

// An interpreter with an empty global scope holding the built-in globals. Every run of it may take
// step_budget steps (tests give a small one to reach the limit quickly).
std::shared_ptr<Interp> New(HostMap host = {}, int64_t step_budget = kStepBudget);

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
