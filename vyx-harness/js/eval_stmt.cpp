// Statement evaluation: declarations, conditionals, loops, try/catch/finally and the control
// signals return, break and continue.
#include <optional>

#include "base/scope_exit.h"
#include "vyx-harness/js/interp.h"

namespace vyx::js {

Eval Interp::ExecBody(const NodeList& body, const EnvPtr& env) {
  Value last;
  for (const Node* s : body) {
    Eval r = EvalStmt(s, env);
    if (!r) return r;
    last = std::move(*r);
  }
  return last;
}

tl::expected<bool, Signal> Interp::LoopBody(const NodeList& body, const EnvPtr& env) {
  Eval r = ExecBody(body, env);
  if (r) return false;
  switch (r.error().kind) {
    case Signal::Kind::kBreak:
      return true;
    case Signal::Kind::kContinue:
      return false;
    default:
      return tl::unexpected(std::move(r.error()));
  }
}

Eval Interp::EvalStmt(const Node* n, const EnvPtr& env) {
  if (auto st = Tick(); !st) return Fail(std::move(st.error()));
  switch (n->kind) {
    case NodeKind::kVarDecl: {
      const auto* d = static_cast<const VarDecl*>(n);
      Value last;
      for (const InitDecl& init : d->inits) {
        Value v;
        if (init.val != nullptr) {
          Eval r = EvalExpr(init.val, env);
          if (!r) return r;
          v = std::move(*r);
        }
        last = v;
        Env* home = env->IsRound() && d->decl_kind == "var" ? env->DefiningScope() : env.get();
        home->Declare(init.name.text, init.name.hash, std::move(v));
      }
      return last;
    }
    case NodeKind::kFuncDecl: {
      const auto* f = static_cast<const FuncNode*>(n);
      env->Declare(f->name.text, f->name.hash, MakeFunction(f, env));
      return Value();
    }
    case NodeKind::kExprStmt:
      return EvalExpr(static_cast<const ExprStmt*>(n)->x, env);
    case NodeKind::kReturnStmt: {
      const auto* s = static_cast<const ReturnStmt*>(n);
      Value v;
      if (s->val != nullptr) {
        Eval r = EvalExpr(s->val, env);
        if (!r) return r;
        v = std::move(*r);
      }
      return tl::unexpected(Signal{Signal::Kind::kReturn, std::move(v), std::nullopt});
    }
    case NodeKind::kThrowStmt: {
      Eval r = EvalExpr(static_cast<const ThrowStmt*>(n)->val, env);
      if (!r) return r;
      return Fail(MakeThrownError(std::move(*r)));
    }
    case NodeKind::kIfStmt: {
      const auto* s = static_cast<const IfStmt*>(n);
      Eval c = EvalExpr(s->cond, env);
      if (!c) return c;
      if (Truthy(*c)) return ExecBody(s->then, env);
      if (s->has_else) return ExecBody(s->els, env);
      return Value();
    }
    case NodeKind::kWhileStmt: {
      const auto* s = static_cast<const WhileStmt*>(n);
      // Names that the body declares are new in each round, as a block's are on each entry:
      // functions made in a round keep that round's values. Each round starts from an empty
      // scope: the last one emptied, unless something outside (a kept function) holds it.
      std::optional<OwnScope> round;
      if (s->fresh_scope) round.emplace(*this, NewRoundScope(env));
      for (;;) {
        if (auto st = Tick(); !st) return Fail(std::move(st.error()));
        Eval c = EvalExpr(s->cond, env);
        if (!c) return c;
        if (!Truthy(*c)) break;
        auto stop = LoopBody(s->body, round ? round->env : env);
        if (!stop) return tl::unexpected(std::move(stop.error()));
        if (*stop) break;
        if (round && !Env::EmptyIfUnreachable(round->env, 1)) {
          Remember(round->env);
          round->env = NewRoundScope(env);
        }
      }
      return Value();
    }
    case NodeKind::kForStmt:
      return EvalFor(static_cast<const ForStmt*>(n), env);
    case NodeKind::kForOfStmt: {
      const auto* s = static_cast<const ForOfStmt*>(n);
      Eval it = EvalExpr(s->iter, env);
      if (!it) return it;
      // The loop walks the value it holds (so the body sees it as it was) without copying it.
      const Value seq = std::move(*it);
      if (seq.IsUndefined()) return Fail(RtErr("cannot iterate null/undefined"));
      if (!seq.IsArray() && !seq.IsString()) {
        return Fail(RtErr("for..of expects an array or string, got {}", TypeOf(seq)));
      }
      std::string_view rest = seq.IsString() ? std::string_view(seq.AsString()) : std::string_view();
      for (size_t i = 0;; ++i) {
        Value v;
        if (seq.IsArray()) {
          if (i >= seq.AsArray().size()) break;
          v = seq.AsArray()[i];
        } else {
          if (rest.empty()) break;
          v = Value::String(TakeRune(rest));
        }
        if (auto st = Tick(); !st) return Fail(std::move(st.error()));
        OwnScope scope(*this, NewScope(env));
        scope.env->Declare(s->name.text, s->name.hash, std::move(v));
        auto stop = LoopBody(s->body, scope.env);
        if (!stop) return tl::unexpected(std::move(stop.error()));
        if (*stop) break;
      }
      return Value();
    }
    case NodeKind::kBlockStmt:
      return ExecBody(static_cast<const BlockStmt*>(n)->body, OwnScope(*this, NewScope(env)).env);
    case NodeKind::kTryStmt:
      return EvalTry(static_cast<const TryStmt*>(n), env);
    case NodeKind::kBreakStmt:
      return tl::unexpected(Signal{Signal::Kind::kBreak, Value(), std::nullopt});
    case NodeKind::kContinueStmt:
      return tl::unexpected(Signal{Signal::Kind::kContinue, Value(), std::nullopt});
    default:
      return Fail(RtErr("unknown statement"));
  }
}

Eval Interp::EvalFor(const ForStmt* s, const EnvPtr& env) {
  OwnScope scope(*this, NewScope(env));
  if (s->init != nullptr) {
    Eval r = EvalStmt(s->init, scope.env);
    if (!r) return r;
  }
  for (;;) {
    if (auto st = Tick(); !st) return Fail(std::move(st.error()));
    if (s->cond != nullptr) {
      Eval c = EvalExpr(s->cond, scope.env);
      if (!c) return c;
      if (!Truthy(*c)) break;
    }
    auto stop = LoopBody(s->body, scope.env);
    if (!stop) return tl::unexpected(std::move(stop.error()));
    if (*stop) break;
    // Each round has its own copy of the loop scope, as `let` gives in JavaScript: functions made
    // in the body keep the values of their round. A scope that nothing outside holds (no function
    // closed over it, or none was kept) is seen by nobody else and simply goes on.
    if (scope.env->IsShared() && !Env::OnlySelfHeld(scope.env, 1)) {
      EnvPtr next = scope.env->Copy();
      Remember(scope.env);
      scope.env = std::move(next);
    }
    if (s->update != nullptr) {
      Eval u = EvalExpr(s->update, scope.env);
      if (!u) return u;
    }
  }
  return Value();
}

Eval Interp::EvalTry(const TryStmt* s, const EnvPtr& env) {
  Eval out = ExecBody(s->body, OwnScope(*this, NewScope(env)).env);
  if (!out && out.error().kind != Signal::Kind::kError) return out;  // control signals pass
  if (!out && s->has_catch) {
    OwnScope scope(*this, NewScope(env));
    if (!s->catch_var.text.empty()) {
      Value text = Value::String(out.error().error->Message());
      scope.env->Declare(s->catch_var.text, s->catch_var.hash, text);
      scope.env->Declare("message", std::move(text));
    }
    out = ExecBody(s->catch_body, scope.env);
  }
  if (s->has_finally) {
    Eval f = ExecBody(s->finally_body, OwnScope(*this, NewScope(env)).env);
    if (!f) return f;
  }
  return out;
}

}  // namespace vyx::js
