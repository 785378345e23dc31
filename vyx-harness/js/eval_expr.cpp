// Expression evaluation: names, literals, operators, assignments, functions, members, indexing,
// calls and await.
#include <cmath>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/js/build.h"
#include "vyx-harness/js/interp.h"

namespace vyx::js {

namespace internal {
// Evaluates expression nodes against a scope by recursion. Each step returns an Eval, a value or a
// failure, and a failed operand is passed up before anything further is evaluated. EvalExprInner
// picks the case by node kind, and EvalNested puts the depth count around it. Calls go through
// EvalCall to a built-in method or to Invoke, which fills a new scope or hands an argument list to
// CallFn. Appending with `+=` or `a = a.push(...)` first tries Env::GrowInPlace, whose callback
// changes a payload that is otherwise treated as constant, and builds a new value if that is
// refused. MakeFunction reads g_tree, the thread's current program.
extern thread_local const std::shared_ptr<const Program>* g_tree;
}

namespace {

// Makes room for `need` elements in the container of a payload that nothing else holds, claiming
// `unit` bytes per new place on the payload's claim first; doubling keeps appends linear.
template <typename Container>
base::Status GrowClaimed(Container& c, MemClaim& claim, size_t need, int64_t unit) {
  if (need <= c.capacity()) return base::Ok();
  // With capacity 100 and need 101 this gives 200, so 100 new places are claimed; a need above the
  // double is taken as it is.
  size_t cap = std::max(need, 2 * c.capacity());
  // The claim comes before the allocation, so a refusal leaves the container as it was.
  VYX_RETURN_IF_ERROR(claim.Add(static_cast<int64_t>(cap - c.capacity()) * unit));
  c.reserve(cap);
  return base::Ok();
}

// Appends to the text of a string value that nothing else holds (Env::GrowInPlace), keeping its
// "all ASCII" flag known when it was.
base::Status AppendText(Value& v, const StrData& suffix) {
  // Casting away const is right only inside the GrowInPlace callback: any other holder of this
  // payload would see its text change.
  auto& data = const_cast<StrData&>(v.Str());
  VYX_RETURN_IF_ERROR(GrowClaimed(data.s, data.claim, data.s.size() + suffix.s.size(), 1));
  // reserve may hand out more than was asked for, so the claim is set again from the text as it
  // now stands.
  data.claim.SetExactly(MemCost(data.s));
  int8_t ascii = data.ascii.load(std::memory_order_relaxed);
  // Only a flag of 1 can be made false by an append. It must not stay 1 after a non-ASCII suffix,
  // because RuneAt then takes positions as byte offsets.
  if (ascii == 1 && !suffix.IsAscii()) ascii = 0;
  Interp::Spend(static_cast<int64_t>(suffix.s.size()));
  data.s.append(suffix.s);
  data.ascii.store(ascii, std::memory_order_relaxed);
  return base::Ok();
}

// Appends items to an array value that nothing else holds (Env::GrowInPlace).
base::Status AppendItems(Value& v, std::vector<Value>& items) {
  // The static_cast checks nothing: the caller must know that v is an array, as AssignSelfPush
  // does.
  auto& data = *const_cast<ArrayData*>(static_cast<const ArrayData*>(v.Payload().get()));
  VYX_RETURN_IF_ERROR(GrowClaimed(data.items, data.claim, data.items.size() + items.size(), sizeof(Value)));
  data.claim.SetExactly(MemCost(data.items));
  Interp::Spend(static_cast<int64_t>(items.size() * sizeof(Value)));
  // The items are moved out, so the caller's vector holds nothing of use afterwards.
  data.items.insert(data.items.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  return base::Ok();
}

// The character at a code-point position, or nullopt outside the string.
std::optional<std::string> RuneAt(const StrData& s, int64_t pos) {
  if (pos < 0) return std::nullopt;
  // In ASCII text a position is a byte offset, so no walk is needed.
  if (s.IsAscii()) {
    if (static_cast<size_t>(pos) >= s.s.size()) return std::nullopt;
    return std::string(1, s.s[pos]);
  }
  // A code point takes at most 4 bytes in UTF-8, so the walk to pos is charged as pos * 4, but no
  // more than the text: position 10 in a 1000-byte text costs 40.
  Interp::Spend(std::min<int64_t>(pos * 4, static_cast<int64_t>(s.s.size())));
  std::string_view rest = s.s;
  for (int64_t i = 0; !rest.empty(); ++i) {
    base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    if (i == pos) {
      // Encodes the replacement character afresh instead of copying the source bytes, which may be
      // malformed, so that the result is valid UTF-8.
      if (d.rune == base::utf8::kReplacement) return base::utf8::EncodeRune(d.rune);
      return std::string(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }
  return std::nullopt;
}

}  // namespace

Value Interp::MakeFunction(const FuncNode* f, const EnvPtr& env) {
  auto fn = std::make_shared<Fn>();
  fn->node = f;
  // node is a bare pointer into the program's tree; sharing the tree keeps it alive for as long as
  // the function lives.
  if (internal::g_tree != nullptr) fn->tree = *internal::g_tree;
  fn->env = env;
  fn->async = f->async;
  // From here on the scope may be part of a cycle: if one of its variables comes to hold this
  // function, each keeps the other alive.
  env->MarkCaptured();
  return Value::Function(std::move(fn));
}

Eval Interp::LookupIdent(const Ident* id, const EnvPtr& env) {
  Value v;
  // A script variable hides a host function of the same name, as the scopes are searched first.
  if (env->Lookup(id->name.text, id->name.hash, &id->slot_hint, v)) return v;
  if (auto it = host_.find(id->name.text); it != host_.end()) {
    // The wrapper is made anew on each lookup, so two reads of one host name give two separate
    // function values.
    return NativeFn(id->name.text, it->second);
  }
  return Fail(RtErr("{} is not defined", id->name.text));
}

Eval Interp::EvalNested(const Node* n, const EnvPtr& env) {
  // A leaf enters and leaves at once: only the test whether one more level fits matters.
  if (n->kind >= NodeKind::kNumLit && n->kind <= NodeKind::kNullLit && LeafFits()) {
    // The range test needs the literal kinds to stay together in NodeKind: a kind placed between
    // kNumLit and kNullLit that evaluates other nodes would escape the depth count.
    return EvalExprInner(n, env);
  }
  // A failed Enter returns without a Leave; after a successful one, the result is kept in r so
  // that Leave also runs when evaluation fails.
  if (auto st = Enter(); !st) return Fail(std::move(st.error()));
  Eval r = EvalExprInner(n, env);
  Leave();
  return r;
}

Eval Interp::EvalExprInner(const Node* n, const EnvPtr& env) {
  switch (n->kind) {
    case NodeKind::kIdent:
      return LookupIdent(static_cast<const Ident*>(n), env);
    case NodeKind::kNumLit:
      return Value::Number(static_cast<const NumLit*>(n)->v);
    case NodeKind::kStrLit:
      return Value::String(static_cast<const StrLit*>(n)->v);
    case NodeKind::kBoolLit:
      return Value::Bool(static_cast<const BoolLit*>(n)->v);
    case NodeKind::kNullLit:
      // null has no value of its own: it evaluates to undefined.
      return Value();
    case NodeKind::kTemplateLit:
      return EvalTemplate(static_cast<const TemplateLit*>(n), env);
    case NodeKind::kArrayLit:
      return EvalArrayLit(static_cast<const ArrayLit*>(n), env);
    case NodeKind::kObjectLit:
      return EvalObjectLit(static_cast<const ObjectLit*>(n), env);
    case NodeKind::kArrowFn:
      return MakeFunction(static_cast<const FuncNode*>(n), env);
    case NodeKind::kUnaryExpr:
      return EvalUnary(static_cast<const UnaryExpr*>(n), env);
    case NodeKind::kBinaryExpr:
      return EvalBinary(static_cast<const BinaryExpr*>(n), env);
    case NodeKind::kLogicalExpr:
      return EvalLogical(static_cast<const BinaryExpr*>(n), env);
    case NodeKind::kCondExpr: {
      const auto* c = static_cast<const CondExpr*>(n);
      Eval cond = EvalExpr(c->cond, env);
      if (!cond) return cond;
      // Only the chosen branch is evaluated.
      return EvalExpr(Truthy(*cond) ? c->then : c->els, env);
    }
    case NodeKind::kAssignExpr:
      return EvalAssign(static_cast<const AssignExpr*>(n), env);
    case NodeKind::kMemberExpr: {
      const auto* m = static_cast<const MemberExpr*>(n);
      Eval o = EvalExpr(m->obj, env);
      if (!o) return o;
      return GetMember(*o, m->prop, m->opt);
    }
    case NodeKind::kIndexExpr: {
      const auto* ix = static_cast<const IndexExpr*>(n);
      Eval o = EvalExpr(ix->obj, env);
      if (!o) return o;
      Eval i = EvalExpr(ix->idx, env);
      if (!i) return i;
      return GetIndex(*o, *i);
    }
    case NodeKind::kCallExpr:
      return EvalCall(static_cast<const CallExpr*>(n), env);
    case NodeKind::kAwaitExpr: {
      Eval r = EvalExpr(static_cast<const AwaitExpr*>(n)->x, env);
      if (!r) return r;
      base::Result<Value> a = Await(*r);
      if (!a) return Fail(std::move(a.error()));
      return std::move(*a);
    }
    default:
      return Fail(RtErr("unknown expression"));
  }
}

Eval Interp::EvalTemplate(const TemplateLit* t, const EnvPtr& env) {
  TextBuilder out;
  for (size_t i = 0; i < t->quasis.size(); ++i) {
    if (auto st = out.Append(t->quasis[i]); !st) return Fail(std::move(st.error()));
    // The texts stand around the expressions, so there may be one more of them: `a${x}b` has the
    // texts "a" and "b" and one expression, and the last round ends here.
    if (i >= t->exprs.size()) continue;
    Eval r = EvalExpr(t->exprs[i], env);
    if (!r) return r;
    // Each value is awaited even without a written `await`, before it is turned into text.
    base::Result<Value> a = Await(*r);
    if (!a) return Fail(std::move(a.error()));
    if (auto st = out.Append(a->IsString() ? a->AsString() : ToString(*a)); !st) return Fail(std::move(st.error()));
    // Checked after each expression, so that a long template stops early.
    if (out.size() > kStringCap) {
      return Fail(RtErr("string concatenation exceeds {}-byte cap (memory guard)", kStringCap));
    }
  }
  return std::move(out).Take();
}

Eval Interp::EvalArrayLit(const ArrayLit* a, const EnvPtr& env) {
  Array items;
  items.reserve(a->elems.size());
  for (const Node* e : a->elems) {
    Eval r = EvalExpr(e, env);
    if (!r) return r;
    items.push_back(std::move(*r));
  }
  return Value::MakeArray(std::move(items));
}

Eval Interp::EvalObjectLit(const ObjectLit* o, const EnvPtr& env) {
  Object entries;
  for (size_t i = 0; i < o->keys.size(); ++i) {
    Eval r = EvalExpr(o->vals[i], env);
    if (!r) return r;
    // A repeated key keeps its last value, though the values of both are evaluated: {a: 1, a: 2}
    // gives a = 2.
    entries.insert_or_assign(o->keys[i], std::move(*r));
  }
  return Value::MakeObject(std::move(entries));
}

Eval Interp::EvalUnary(const UnaryExpr* u, const EnvPtr& env) {
  Eval r = EvalExpr(u->x, env);
  if (!r) return r;
  const Value& v = *r;
  switch (u->op[0]) {
    case '!':
      return Value::Bool(!Truthy(v));
    case '+':
      // Unary + converts its operand, while - and ~ below refuse anything but a number.
      return v.IsNumber() ? v : Value::Number(ToNumber(v));
    case '-':
      if (!v.IsNumber()) return Fail(RtErr("unary - expects a number, got {}", TypeOf(v)));
      return Value::Number(-v.AsNumber());
    case '~':
      if (!v.IsNumber()) return Fail(RtErr("~ expects a number"));
      // The fraction is dropped first: ~5.7 is ~5, which is -6.
      return Value::Number(static_cast<double>(~TruncInt(v.AsNumber())));
    default:  // typeof
      return Value::String(TypeOf(v));
  }
}

Eval Interp::EvalBinary(const BinaryExpr* b, const EnvPtr& env) {
  Eval l = EvalExpr(b->l, env);
  if (!l) return l;
  Eval r = EvalExpr(b->r, env);
  if (!r) return r;
  // The common numeric cases without the general dispatch.
  if (l->IsNumber() && r->IsNumber() && b->op.size() == 1) {
    // Only op[0] is looked at from here on, hence the test for a one-character operator: without
    // it `<=` would run as `<`.
    double x = l->AsNumber(), y = r->AsNumber();
    switch (b->op[0]) {
      case '+':
        return Value::Number(x + y);
      case '-':
        return Value::Number(x - y);
      case '*':
        return Value::Number(x * y);
      case '<':
        return Value::Bool(x < y);
      case '>':
        return Value::Bool(x > y);
      default:
        // Other one-character operators, such as `/`, go on to BinOp.
        break;
    }
  }
  base::Result<Value> v = BinOp(b->op, *l, *r);
  if (!v) return Fail(std::move(v.error()));
  return std::move(*v);
}

Eval Interp::EvalLogical(const BinaryExpr* b, const EnvPtr& env) {
  Eval l = EvalExpr(b->l, env);
  if (!l) return l;
  bool take_left = b->op == "&&"   ? !Truthy(*l)
                   : b->op == "||" ? Truthy(*l)
                                   : !l->IsUndefined();
  // The operand itself is the result, not a boolean, and the right side is never evaluated.
  if (take_left) return l;
  return EvalExpr(b->r, env);
}

Eval Interp::EvalAssign(const AssignExpr* a, const EnvPtr& env) {
  if (a->op == "=" && IsSelfPush(a)) return AssignSelfPush(a, env);
  Eval r = EvalExpr(a->x, env);
  if (!r) return r;
  if (a->op == "=") {
    env->Set(a->name.text, a->name.hash, *r, &a->slot_hint);
    return r;
  }
  // Read after the right side has run, so a call there that changes the variable is seen. If x is
  // 1 and f sets x to 10 and returns 2, `x += f()` gives 12.
  std::optional<Value> old = env->Get(a->name.text, a->name.hash, &a->slot_hint);
  if (!old) return Fail(RtErr("{} is not defined", a->name.text));
  if (a->op == "+=" && old->IsString() && r->IsString() &&
      old->AsString().size() + r->AsString().size() <= kStringCap) {
    // A text that only this variable holds grows in place (amortised doubling); past the cap the
    // general path below fails.
    Value grown;
    // Two outcomes are kept apart: the result of GrowInPlace says whether the in-place path was
    // taken, and appended says whether the append itself succeeded.
    base::Status appended = base::Ok();
    if (env->GrowInPlace(a->name.text, a->name.hash, &a->slot_hint, *old, [&](Value& v) {
          appended = AppendText(v, r->Str());
          // Copied only after the append, since the copy is a second holder of the payload.
          grown = v;
        })) {
      // A refused claim ends the assignment here; it must not fall through to the general path.
      if (!appended) return Fail(std::move(appended.error()));
      return grown;
    }
  }
  Value v;
  if (old->IsNumber() && r->IsNumber() && a->op[0] != '/') {
    double x = old->AsNumber(), y = r->AsNumber();
    // The last arm takes anything but + and - as a multiplication, so a further compound operator
    // needs its own case or an exclusion like the one for `/`.
    v = Value::Number(a->op[0] == '+' ? x + y : a->op[0] == '-' ? x - y : x * y);
  } else {
    // Cuts `+=` down to `+`. One character is kept, so a longer operator would not survive this.
    base::Result<Value> b = BinOp(std::string_view(a->op).substr(0, 1), *old, *r);
    if (!b) return Fail(std::move(b.error()));
    v = std::move(*b);
  }
  env->Set(a->name.text, a->name.hash, v, &a->slot_hint);
  return v;
}

// Looks at the shape of the code alone: `a = a.push(1)` matches, `a = b.push(1)` and `a =
// a?.push(1)` do not. What the variable holds is tested later, in AssignSelfPush.
bool Interp::IsSelfPush(const AssignExpr* a) {
  if (a->x->kind != NodeKind::kCallExpr) return false;
  const auto* c = static_cast<const CallExpr*>(a->x);
  if (c->fn->kind != NodeKind::kMemberExpr) return false;
  const auto* m = static_cast<const MemberExpr*>(c->fn);
  if (m->opt || m->prop != "push" || m->obj->kind != NodeKind::kIdent) return false;
  return static_cast<const Ident*>(m->obj)->name.text == a->name.text;
}

// `a = a.push(...)`, evaluated as the call and the assignment would be, except that an array that
// only `a` holds gets the items appended in place instead of being copied.
Eval Interp::AssignSelfPush(const AssignExpr* a, const EnvPtr& env) {
  const auto* c = static_cast<const CallExpr*>(a->x);
  Eval o = EvalExpr(static_cast<const MemberExpr*>(c->fn)->obj, env);
  if (!o) return o;
  if (!o->IsArray()) {
    // EvalCall evaluates the object a second time, which is harmless because IsSelfPush has made
    // sure that it is a plain name.
    Eval r = EvalCall(c, env);  // the general path: a string's push, or what is wrong
    if (!r) return r;
    env->Set(a->name.text, a->name.hash, *r, &a->slot_hint);
    return r;
  }
  // Counted only after the branch above, because EvalCall does its own Tick; either way the call
  // is counted once.
  if (auto st = Tick(); !st) return Fail(std::move(st.error()));
  std::vector<Value> args;
  args.reserve(c->args.size());
  for (const Node* x : c->args) {
    Eval r = EvalExpr(x, env);
    if (!r) return r;
    base::Result<Value> v = Await(*r);
    if (!v) return Fail(std::move(v.error()));
    args.push_back(std::move(*v));
  }
  // AppendItems does not check the array cap, so it has to be done before growing in place.
  if (auto st = ArrayCapCheck(o->AsArray().size() + args.size()); !st) return Fail(std::move(st.error()));
  Value grown;
  base::Status appended = base::Ok();
  if (env->GrowInPlace(a->name.text, a->name.hash, &a->slot_hint, *o, [&](Value& v) {
        // This moves args away. The copy below uses them again, so it relies on the callback not
        // having run when GrowInPlace returns false.
        appended = AppendItems(v, args);
        grown = v;
      })) {
    if (!appended) return Fail(std::move(appended.error()));
    return grown;
  }
  ItemsBuilder items;
  // Room for the final size is claimed at once, so the pushes need not grow: 3 items and 2
  // arguments reserve 5. The loops stop at the first failed push.
  base::Status copied = items.Reserve(o->AsArray().size() + args.size());
  for (size_t i = 0; copied && i < o->AsArray().size(); ++i) copied = items.Push(o->AsArray()[i]);
  for (size_t i = 0; copied && i < args.size(); ++i) copied = items.Push(std::move(args[i]));
  if (!copied) return Fail(std::move(copied.error()));
  Value made = std::move(items).Take();
  // The variable is set only once the copy is complete, so a failure leaves it with its old array.
  env->Set(a->name.text, a->name.hash, made, &a->slot_hint);
  return made;
}

Eval Interp::EvalCall(const CallExpr* c, const EnvPtr& env) {
  if (auto st = Tick(); !st) return Fail(std::move(st.error()));
  if (c->fn->kind == NodeKind::kMemberExpr) {
    const auto* m = static_cast<const MemberExpr*>(c->fn);
    if (!m->opt) {
      Eval o = EvalExpr(m->obj, env);
      if (!o) return o;
      if (m->prop.empty()) {  // f?.(args)
        if (!o->IsFunction()) return Fail(RtErr("value is not a function"));
        return Invoke(*o, c, env);
      }
      // Methods are looked for before properties, so where MethodOf knows the name, a property of
      // the same name is not consulted.
      if (Method meth = MethodOf(*o, m->prop)) {
        std::vector<Value> args;
        args.reserve(c->args.size());
        for (const Node* a : c->args) {
          Eval r = EvalExpr(a, env);
          if (!r) return r;
          // Methods receive awaited values, whereas Invoke passes its arguments on without
          // awaiting them.
          base::Result<Value> v = Await(*r);
          if (!v) return Fail(std::move(v.error()));
          args.push_back(std::move(*v));
        }
        base::Result<Value> r = meth(*this, *o, args);
        if (!r) return Fail(std::move(r.error()));
        return std::move(*r);
      }
      Eval mv = GetMember(*o, m->prop, false);
      if (!mv) return mv;
      // A missing key of an object reads as undefined, so calling it ends in this error.
      if (!mv->IsFunction()) {
        return Fail(RtErr("{} is not a function (on {})", m->prop, TypeOf(*o)));
      }
      return Invoke(*mv, c, env);
    }
  }
  Eval f = EvalExpr(c->fn, env);
  if (!f) return f;
  if (!f->IsFunction()) return Fail(RtErr("value of type {} is not callable", TypeOf(*f)));
  return Invoke(*f, c, env);
}

Eval Interp::Invoke(const Value& fn, const CallExpr* c, const EnvPtr& env) {
  const Fn& f = fn.AsFn();
  if (!f.native && !f.async) {
    // A plain script function: the arguments go straight into its new scope, bound in parameter
    // order as ExecUserFn does; extra arguments are evaluated and dropped.
    const auto* fnode = static_cast<const FuncNode*>(f.node);
    const auto& params = fnode->params;
    // The parent is the scope the function was made in, not the caller's; the arguments are still
    // evaluated in the caller's env.
    OwnScope scope(*this, NewScope(f.env));
    scope.env->Reserve(params.size());
    const bool fresh = fnode->distinct_params;
    for (size_t i = 0; i < c->args.size(); ++i) {
      Eval r = EvalExpr(c->args[i], env);
      if (!r) return r;
      if (i >= params.size()) continue;
      // DeclareNew is kept for functions whose parameter names all differ; a repeated name, as in
      // (a, a), has to go through Declare.
      if (fresh) {
        scope.env->DeclareNew(params[i].text, params[i].hash, std::move(*r));
      } else {
        scope.env->Declare(params[i].text, params[i].hash, std::move(*r));
      }
    }
    for (size_t i = c->args.size(); i < params.size(); ++i) {
      // Missing arguments are declared as undefined, not left out: otherwise the name would be
      // looked up in the enclosing scopes and could find a variable there.
      scope.env->Declare(params[i].text, params[i].hash, Value());
    }
    return RunUserFn(f, scope.env);
  }
  // Native functions have no node to take parameter names from, so they get a list; async
  // functions share this path.
  std::vector<Value> args;
  args.reserve(c->args.size());
  for (const Node* a : c->args) {
    Eval r = EvalExpr(a, env);
    if (!r) return r;
    args.push_back(std::move(*r));
  }
  return CallFn(fn, std::move(args));
}

Eval Interp::GetMember(const Value& v, const std::string& name, bool opt) {
  if (v.IsUndefined()) {
    if (opt) return Value();
    return Fail(RtErr("cannot read {} of null/undefined", base::Quote(name)));
  }
  if (v.IsObject()) {
    const Object& o = v.AsObject();
    auto it = o.find(name);
    // A missing key is undefined, not an error, even without `?.`. Objects return here, so a key
    // named "length" is an ordinary entry.
    return it == o.end() ? Value() : it->second;
  }
  if (name == "length") {
    if (v.IsArray()) return Value::Number(static_cast<double>(v.AsArray().size()));
    // Counts through RuneLen, not bytes, to match the positions that RuneAt takes.
    if (v.IsString()) return Value::Number(static_cast<double>(RuneLen(v.Str())));
  }
  if (opt) return Value();
  if (v.kind() == Kind::kNamespace) {
    base::Result<Value> r;
    switch (v.AsNamespace()) {
      case Namespace::kJSON:
        r = JsonMember(name);
        break;
      case Namespace::kMath:
        r = MathMember(name);
        break;
      case Namespace::kConsole:
        if (name == "log") return ConsoleLog();
        r = base::Err(RtErr("property {} not found on {}", base::Quote(name), TypeOf(v)));
        break;
    }
    if (!r) return Fail(std::move(r.error()));
    return std::move(*r);
  }
  return Fail(RtErr("property {} not found on {}", base::Quote(name), TypeOf(v)));
}

Eval Interp::GetIndex(const Value& v, const Value& idx) {
  switch (v.kind()) {
    case Kind::kArray: {
      if (!idx.IsNumber()) return Fail(RtErr("array index must be a number"));
      double d = idx.AsNumber();
      const Array& a = v.AsArray();
      // Must come before TruncInt, as NaN and the infinities have no integer value.
      if (!std::isfinite(d)) return Value();
      int64_t i = TruncInt(d);
      // Outside the array the result is undefined, so a[-1] does not count from the end. The
      // fraction is already gone: a[1.9] reads a[1]. The sign is tested first because the cast
      // would turn a negative index into a huge one.
      if (i < 0 || static_cast<uint64_t>(i) >= a.size()) return Value();
      return a[i];
    }
    case Kind::kString: {
      if (!idx.IsNumber()) return Fail(RtErr("string index must be a number"));
      double d = idx.AsNumber();
      if (!std::isfinite(d)) return Value();
      // RuneAt itself turns away negative positions and those past the end.
      std::optional<std::string> c = RuneAt(v.Str(), TruncInt(d));
      if (!c) return Value();
      return Value::String(std::move(*c));
    }
    case Kind::kObject: {
      const Object& o = v.AsObject();
      // Keys are text, so o[1] and o["1"] read the same entry.
      auto it = o.find(ToString(idx));
      return it == o.end() ? Value() : it->second;
    }
    case Kind::kUndefined:
      return Fail(RtErr("cannot index null/undefined"));
    default:
      return Fail(RtErr("cannot index {}", TypeOf(v)));
  }
}

}  // namespace vyx::js
