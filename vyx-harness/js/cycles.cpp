// Finding the reference cycles that closures form among scopes (scope -> value -> function ->
// scope), which reference counting alone never frees: a check of one scope, which is safe while
// other tasks run, and one of a group of scopes, for when no other task runs.
#include <algorithm>
#include <unordered_map>

#include "base/scope_exit.h"
#include "vyx-harness/js/value.h"

namespace vyx::js {

long Env::SelfRefs() const {
  // Only values held once are followed: a value that anything else also holds is a way in from
  // outside, which the caller's count of references shows. So the walk is a tree, and it is cut
  // short (counting as reachable) past a bound, so that a scope holding large data costs little.
  constexpr int kMaxPending = 32;
  int looks = 512;
  const Value* pending[kMaxPending];
  int n = 0;
  long refs = 0;
  // Queues a value that may lead back here: a function, array or object that nothing else holds.
  // False once the walk has looked at too many values or has too many waiting.
  auto queue = [&](const Value& v) {
    if (--looks < 0) return false;
    Kind k = v.kind();
    if (k != Kind::kFunction && k != Kind::kArray && k != Kind::kObject) return true;
    if (v.Payload().use_count() != 1) return true;
    if (n == kMaxPending) return false;
    pending[n++] = &v;
    return true;
  };
  // The values of a scope that one function alone holds, and its parents as long as they too are
  // held once; a parent that is this scope is a reference to it.
  auto enter_scope = [&](const Env* e) {
    for (;;) {
      for (const Slot& s : e->slots_) {
        if (!queue(s.value)) return false;
      }
      if (e->parent_.get() == this) {
        ++refs;
        return true;
      }
      if (e->parent_ == nullptr || e->parent_.use_count() != 1) return true;
      e = e->parent_.get();
    }
  };
  for (const Slot& s : slots_) {
    if (!queue(s.value)) return -1;
  }
  while (n > 0) {
    const Value& v = *pending[--n];
    bool ok = true;
    switch (v.kind()) {
      case Kind::kArray:
        for (const Value& x : v.AsArray()) {
          if (!(ok = queue(x))) break;
        }
        break;
      case Kind::kObject:
        for (const auto& [k, x] : v.AsObject()) {
          if (!(ok = queue(x))) break;
        }
        break;
      default: {  // a function
        const EnvPtr& env = v.AsFn().env;
        if (env.get() == this) {
          ++refs;
        } else if (env != nullptr && env.use_count() == 1) {
          ok = enter_scope(env.get());
        }
        break;
      }
    }
    if (!ok) return -1;
  }
  return refs;
}

bool Env::UnreachableLocked(const EnvPtr& e, long outside) {
  // With the lock held nobody can take a value out of the scope, and the values held once are
  // reached only through it, so the references counted stay put. If at the moment of the count
  // nothing else refers to the scope, nothing can come to refer to it later.
  long refs = e->SelfRefs();
  if (refs < 0 || e.use_count() != outside + refs) return false;
  // Pairs with the release of a reference dropped on another thread.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

size_t Env::BreakUnreachable(std::vector<EnvPtr>& scopes) {
  // Trial deletion: every reference that a node of the graph (the scopes, and the functions,
  // arrays and objects they reach without passing through a scope outside the group) holds to
  // another is taken away from the other's count. What has references left is held from outside
  // (a variable of running code, a scope outside the group, the host), and so is everything it
  // reaches; the scopes that are left over are unreachable. No code runs meanwhile, so the counts
  // and the graph stay put, and scopes and functions carry their node's number (mark) meanwhile.
  // (Values are never shared between interpreters: the host passes them on as JSON.)
  struct Node {
    long refs;
    long inside = 0;
    size_t looked = 0;  // values of its own looked at
    bool live = false;
  };
  auto container = [](const Value& v) {
    return v.kind() == Kind::kFunction || v.kind() == Kind::kArray || v.kind() == Kind::kObject;
  };
  // A scope that refers to nothing of the graph (its values are plain, its parent outside the
  // group) lies on no cycle: reference counting frees it with whatever holds it, so it is left
  // out.
  std::vector<const Fn*> marked;
  auto unmark = [&] {
    for (const Fn* f : marked) f->mark = 0;
    for (const EnvPtr& e : scopes) e->mark_ = 0;
  };
  base::ScopeExit unmark_on_failure(unmark);  // an allocation that failed
  constexpr uint32_t kInGroup = UINT32_MAX;
  for (const EnvPtr& e : scopes) e->mark_ = kInGroup;
  auto on_cycle = [&](const EnvPtr& e) {
    return (e->parent_ != nullptr && e->parent_->mark_ != 0) ||
           std::any_of(e->slots_.begin(), e->slots_.end(),
                       [&](const Slot& s) { return container(s.value); });
  };
  const size_t in_graph = std::partition(scopes.begin(), scopes.end(), on_cycle) - scopes.begin();
  std::vector<Node> nodes;
  nodes.reserve(in_graph * 2);
  for (size_t i = 0; i < scopes.size(); ++i) {
    scopes[i]->mark_ = i < in_graph ? static_cast<uint32_t>(i + 1) : 0;
    if (i < in_graph) nodes.push_back({scopes[i].use_count() - 1});
  }
  std::unordered_map<const void*, uint32_t> index;  // of arrays and objects
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  std::vector<std::pair<uint32_t, const Value*>> values;
  auto reach = [&](uint32_t from, const Value& v) {
    if (!container(v)) return;
    const auto n = static_cast<uint32_t>(nodes.size());
    uint32_t to = n;
    if (v.IsFunction()) {
      const Fn& f = v.AsFn();
      if (f.mark == 0) {
        marked.push_back(&f);
        f.mark = n + 1;
      } else {
        to = f.mark - 1;
      }
    } else {
      to = index.try_emplace(v.Payload().get(), n).first->second;
    }
    if (to == n) {
      nodes.push_back({v.Payload().use_count()});
      values.emplace_back(n, &v);
    }
    edges.emplace_back(from, to);
  };
  auto reach_scope = [&](uint32_t from, const Env* e) {
    if (e != nullptr && e->mark_ != 0) edges.emplace_back(from, e->mark_ - 1);
  };
  for (uint32_t i = 0; i < in_graph; ++i) {
    for (const Slot& s : scopes[i]->slots_) reach(i, s.value);
    reach_scope(i, scopes[i]->parent_.get());
    nodes[i].looked = scopes[i]->slots_.size() + 1;
  }
  while (!values.empty()) {
    auto [i, v] = values.back();
    values.pop_back();
    switch (v->kind()) {
      case Kind::kArray:
        for (const Value& x : v->AsArray()) reach(i, x);
        nodes[i].looked = v->AsArray().size() + 1;
        break;
      case Kind::kObject:
        for (const auto& [k, x] : v->AsObject()) reach(i, x);
        nodes[i].looked = v->AsObject().size() + 1;
        break;
      default:
        reach_scope(i, v->AsFn().env.get());
        nodes[i].looked = 1;
        break;
    }
  }
  unmark();
  unmark_on_failure.Dismiss();

  for (const auto& [from, to] : edges) ++nodes[to].inside;
  // The edges by their start, to walk from the nodes held from outside.
  std::vector<uint32_t> first(nodes.size() + 1, 0);
  for (const auto& [from, to] : edges) ++first[from + 1];
  for (size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
  std::vector<uint32_t> next(edges.size());
  std::vector<uint32_t> fill(first.begin(), first.end() - 1);
  for (const auto& [from, to] : edges) next[fill[from]++] = to;
  std::vector<uint32_t> todo;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].refs > nodes[i].inside) {
      nodes[i].live = true;
      todo.push_back(i);
    }
  }
  while (!todo.empty()) {
    uint32_t i = todo.back();
    todo.pop_back();
    for (uint32_t j = first[i]; j < first[i + 1]; ++j) {
      if (!nodes[next[j]].live) {
        nodes[next[j]].live = true;
        todo.push_back(next[j]);
      }
    }
  }
  size_t live_looked = 0;
  for (const Node& n : nodes) live_looked += n.live ? n.looked : 0;
  // Emptying the unreachable scopes frees the rest of their cycles.
  size_t kept = 0;
  for (size_t i = 0; i < scopes.size(); ++i) {
    if (i >= in_graph || nodes[i].live) {
      scopes[kept++] = std::move(scopes[i]);
    } else {
      scopes[i]->BreakCycles();
    }
  }
  scopes.resize(kept);
  return live_looked;
}

}  // namespace vyx::js
