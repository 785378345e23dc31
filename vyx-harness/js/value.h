// Script values, scopes and the error values of the script engine.
// Arrays and objects are never changed once made, so any thread may read any value. Scopes (Env)
// carry their own read-write lock; a Future hands one result from its task to whoever awaits it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/mutex.h"
#include "vyx-harness/js/budget.h"
#include "vyx-harness/js/inline_vec.h"

namespace vyx::js {

class Interp;
class Value;
struct Node;
struct Program;
class Env;

enum class Kind : uint8_t {
  kUndefined,
  kBool,
  kNumber,
  kString,
  kArray,
  kObject,
  kFunction,
  kFuture,
  kNamespace,
};

enum class Namespace : uint8_t { kJSON, kMath, kConsole };

using Array = std::vector<Value>;
// Keys in byte order, which is also the order JSON output needs.
using Object = std::map<std::string, Value, std::less<>>;
// Built-in and host functions: the interpreter and the arguments in; a value or an error out.
using HostFn = std::function<base::Result<Value>(Interp&, const std::vector<Value>&)>;

// A text value with a cached "all ASCII" flag, so that indexing and length are cheap for ASCII.
struct StrData {
  StrData(std::string text, MemClaim c) : s(std::move(text)), claim(std::move(c)) {}
  std::string s;
  mutable std::atomic<int8_t> ascii{-1};  // -1 unknown, 0 no, 1 yes
  MemClaim claim;                         // of s and the payload
  bool IsAscii() const;
};
struct ArrayData;
struct ObjectData;
struct Fn;
class Future;

// Any script value. Copying shares arrays, objects, functions and futures.
// The factories of payloads count them on the calling thread's memory budget (budget.h), taking
// over `claim` (memory claimed beforehand, while the content was built) and claiming the rest.
class Value {
 public:
  Value() : kind_(Kind::kUndefined), num_(0) {}
  static Value Bool(bool b);
  static Value Number(double n);
  static Value String(std::string s, MemClaim claim = {});
  static Value MakeArray(Array items, MemClaim claim = {});
  static Value MakeObject(Object entries, MemClaim claim = {});
  static Value Function(std::shared_ptr<const Fn> fn);
  static Value MakeFuture(std::shared_ptr<Future> f);
  static Value Ns(Namespace ns);

  Kind kind() const { return kind_; }
  bool IsUndefined() const { return kind_ == Kind::kUndefined; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  bool IsFunction() const { return kind_ == Kind::kFunction; }
  bool IsFuture() const { return kind_ == Kind::kFuture; }

  // REQUIRES: the matching kind.
  bool AsBool() const { return b_; }
  double AsNumber() const { return num_; }
  const std::string& AsString() const { return Str().s; }
  const StrData& Str() const { return *static_cast<const StrData*>(ptr_.get()); }
  const Array& AsArray() const;
  const Object& AsObject() const;
  const Fn& AsFn() const { return *static_cast<const Fn*>(ptr_.get()); }
  const std::shared_ptr<const Fn> FnPtr() const;
  std::shared_ptr<Future> FuturePtr() const;
  Namespace AsNamespace() const { return ns_; }

  // The shared payload (strings, arrays, objects, functions, futures); used to free deep values
  // without deep recursion.
  std::shared_ptr<const void>& Payload() { return ptr_; }
  const std::shared_ptr<const void>& Payload() const { return ptr_; }

 private:
  Kind kind_;
  union {
    bool b_;
    double num_;
    Namespace ns_;
  };
  std::shared_ptr<const void> ptr_;
};

inline Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}
inline Value Value::Number(double n) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.num_ = n;
  return v;
}

// Owners of values free their children through FreeLater so that freeing a deeply nested value
// (an array of an array of ... built by a loop) never recurses deeply.
void FreeLater(std::shared_ptr<const void> p);

// What a payload holds in memory, as its claim counts it.
int64_t MemCost(const std::string& s);
int64_t MemCost(const Array& items);
int64_t MemCost(const Object& entries);

struct ArrayData {
  ArrayData(Array a, MemClaim c) : items(std::move(a)), claim(std::move(c)) {}
  ~ArrayData();
  Array items;
  MemClaim claim;
};
struct ObjectData {
  ObjectData(Object o, MemClaim c) : entries(std::move(o)), claim(std::move(c)) {}
  ~ObjectData();
  Object entries;
  MemClaim claim;
};

// A function value: a script function (node set; a declared function's name is the node's) or a
// native one (native set).
struct Fn {
  ~Fn();
  const Node* node = nullptr;                  // FuncDecl or ArrowFn: parameters and body
  std::shared_ptr<const Program> tree;         // keeps node alive
  std::shared_ptr<Env> env;                    // defining scope
  bool async = false;
  mutable uint32_t mark = 0;  // Env::BreakUnreachable's, set only while no code runs
  // Built-in and host functions only (kept apart, so that closures stay small).
  struct Native {
    std::string name;
    HostFn fn;
  };
  std::unique_ptr<const Native> native;
  MemClaim claim;  // set when it becomes a value
};

// A small reader-writer spin lock: scope locks are held for a lookup or a store only.
class RwSpin {
 public:
  void lock_shared() {
    if ((state_.fetch_add(1, std::memory_order_acquire) & kWriter) != 0) LockSharedSlow();
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }
  void lock();
  // Clears only the writer bit: a reader that is backing off (it added one, saw the writer, and
  // is about to take its one back) must not find the count wrapped below zero, which would leave
  // the writer bit set for good.
  void unlock() { state_.fetch_sub(kWriter, std::memory_order_release); }

 private:
  void LockSharedSlow();
  static constexpr uint32_t kWriter = 1u << 31;
  std::atomic<uint32_t> state_{0};
};

// One scope: variables under a read-write lock, and the enclosing scope.
// A scope that no function has captured can only be reached from the thread that made it (its
// code runs there, and nothing else refers to it), so it skips the lock until it is captured.
// Made by NewEnv, NewScope and Copy, which keep the first few variables in the scope's own
// allocation.
class Env {
 public:
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // The value of the name in the nearest scope that holds it. `hint` (optional) is a use site's
  // cache of where the name was last found in a large scope; any value is safe, it is checked.
  std::optional<Value> Get(std::string_view name) const { return Get(name, Hash(name)); }
  std::optional<Value> Get(std::string_view name, size_t hash,
                           std::atomic<uint32_t>* hint = nullptr) const;
  // Get into `out`; false (out untouched) when no scope holds the name.
  bool Lookup(std::string_view name, size_t hash, std::atomic<uint32_t>* hint, Value& out) const;
  // Stores into the nearest scope that holds the name, else defines it in this scope.
  void Set(std::string_view name, Value v) { Set(name, Hash(name), std::move(v)); }
  void Set(std::string_view name, size_t hash, Value v, std::atomic<uint32_t>* hint = nullptr);
  // Grows the value of the name in place, in the nearest scope that holds it, when that value is
  // still `seen` (the caller's copy) and nothing but that scope and `seen` refers to its payload:
  // `grow` then changes the slot's value, under the scope's lock, so no reader sees it half done.
  // False (nothing changed) otherwise, and the caller builds a new value; shared values never
  // change. This is what keeps `s += t` and `a = a.push(x)` in a loop linear.
  bool GrowInPlace(std::string_view name, size_t hash, std::atomic<uint32_t>* hint, const Value& seen,
                   const std::function<void(Value&)>& grow);
  // Defines or overwrites the name in this scope only.
  void Declare(std::string_view name, Value v) { Declare(name, Hash(name), std::move(v)); }
  void Declare(std::string_view name, size_t hash, Value v);
  // Declare for a scope that nothing else sees yet and that does not hold the name.
  void DeclareNew(std::string_view name, size_t hash, Value v) { Insert(name, hash, std::move(v)); }

  // A new private scope under the same parent holding this scope's names and values.
  std::shared_ptr<Env> Copy() const;

  const std::shared_ptr<Env>& parent() const { return parent_; }
  // Whether anything but the task that made it may see this scope: a closure captured it (or a
  // scope under it), or it was made shared.
  bool IsShared() const { return shared_.load(std::memory_order_relaxed); }
  // REQUIRES: not yet shared.
  void Reserve(size_t n) { slots_.reserve(n); }
  // The memory the scope takes, about.
  int64_t MemBytes() const {
    return static_cast<int64_t>(sizeof(Env) + slots_.capacity() * sizeof(Slot));
  }
  static size_t Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // A function closes over this scope: from now on other tasks may reach it and its parents,
  // which take their locks.
  void MarkCaptured();

  // A loop round's scope holds only the round's own block declarations (let, const, function):
  // a `var` of the round and a name it assigns without declaring belong to the loop, and are
  // defined in the nearest scope above that is no round. REQUIRES: not yet shared.
  void MarkRound() { round_ = true; }
  bool IsRound() const { return round_; }
  // This scope, or the nearest above it that is no loop round.
  Env* DefiningScope();

  // A scope that a function closes over may sit in a reference cycle (scope -> value -> function
  // -> scope), which reference counting alone never frees. These tell such a scope apart from one
  // that code can still reach: whether nothing refers to `e` but `outside` references (the
  // caller's) and the values that only `e` holds (a function among them, or a scope only such a
  // function holds, referring back to it). Then no code can reach `e` again. A scope whose values
  // are too many to look through counts as reachable.
  static bool OnlySelfHeld(const std::shared_ptr<Env>& e, long outside);
  // OnlySelfHeld, and then lets go of the scope's values and parent, which breaks its cycles.
  static bool BreakIfUnreachable(const std::shared_ptr<Env>& e, long outside);
  // OnlySelfHeld, and then lets go of the scope's values only: it is empty again, for another
  // round of the construct that made it.
  static bool EmptyIfUnreachable(const std::shared_ptr<Env>& e, long outside) {
    if (e->IsShared() || e.use_count() != outside) return EmptySharedIfUnreachable(e, outside);
    e->ReleaseSlots();  // nothing else ever saw it
    e->index_.reset();
    return true;
  }
  // The same for a group of scopes, whose cycles may run through each other: breaks those of
  // `scopes` that nothing reaches but the values of scopes of the group (counting one reference
  // of each as the group's own) and removes them. Gives the number of values looked at that belong
  // to what stays (what a next look would go through again).
  // REQUIRES: no code of their interpreter runs meanwhile (values are walked without locks).
  static size_t BreakUnreachable(std::vector<std::shared_ptr<Env>>& scopes);
  // Lets go of the values and the parent, whatever still refers to the scope (its interpreter is
  // gone).
  void BreakCycles();

 protected:
  struct Slot {
    size_t hash;
    std::string name;
    Value value;
  };
  // `room`: storage for `room_slots` variables beside the scope, which it uses first.
  Env(std::shared_ptr<Env> parent, bool shared, Slot* room, uint32_t room_slots)
      : shared_(shared), slots_(room, room_slots), parent_(std::move(parent)) {}
  // REQUIRES: ReleaseSlots has run (the maker's destructor, before the room goes).
  ~Env();
  // Lets go of the values and destroys the variables.
  void ReleaseSlots();

 private:
  // Up to this many names (most function scopes) are looked for one by one.
  static constexpr size_t kInlineSlots = 4;
  // REQUIRES: mu_ held (shared or unique) when the scope is shared. (A spin lock taken only
  // once the scope is shared: a conditional hold that the compiler's analysis cannot follow.)
  const Slot* Find(std::string_view name, size_t hash, std::atomic<uint32_t>* hint) const {
    if (slots_.size() > kInlineSlots) return FindLarge(name, hash, hint);
    for (const Slot& s : slots_) {
      if (s.hash == hash && SameName(s.name, name)) return &s;
    }
    return nullptr;
  }
  // Names are short: a plain loop beats a call to memcmp.
  static bool SameName(const std::string& a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  Slot* Find(std::string_view name, size_t hash, std::atomic<uint32_t>* hint = nullptr) {
    return const_cast<Slot*>(static_cast<const Env*>(this)->Find(name, hash, hint));
  }
  const Slot* FindLarge(std::string_view name, size_t hash, std::atomic<uint32_t>* hint) const;
  void Insert(std::string_view name, size_t hash, Value v);
  // The references to this scope from values that only it holds, or -1 when there are too many
  // values to look through. REQUIRES: mu_ held (unique) when the scope is shared.
  long SelfRefs() const;
  static bool EmptySharedIfUnreachable(const std::shared_ptr<Env>& e, long outside);
  // OnlySelfHeld with the lock held.
  static bool UnreachableLocked(const std::shared_ptr<Env>& e, long outside);
  // Lets go of the values and the parent. REQUIRES: mu_ held (unique).
  void DropAllLocked();

  mutable RwSpin mu_;
  std::atomic<bool> shared_;
  bool round_ = false;  // constant once shared
  uint32_t mark_ = 0;  // BreakUnreachable's, set only while no code runs
  InlineVec<Slot> slots_;
  // Built once slots_ grows large.
  std::unique_ptr<std::unordered_multimap<size_t, uint32_t>> index_;
  std::shared_ptr<Env> parent_;
};
using EnvPtr = std::shared_ptr<Env>;

// A new scope under parent. NewScope is the evaluator's form for scopes that start out private
// to the calling thread.
EnvPtr NewEnv(EnvPtr parent);
EnvPtr NewScope(EnvPtr parent);
// NewScope for one round of a loop (Env::MarkRound).
EnvPtr NewRoundScope(EnvPtr parent);

// The pending result of a task, filled once. Awaiting it again gives the same result again.
class Future {
 public:
  ~Future();
  void Put(base::Result<Value> r);
  // Blocks until the result is there; does not watch any context.
  base::Result<Value> Await();

 private:
  friend class Value;
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<base::Result<Value>> result_;
  MemClaim claim_;  // set when it becomes a value
};

// The engine's own failure: its text is "js: " followed by msg.
struct RuntimeError {
  std::string msg;
};
// The failure of a throw statement: its text is ToString of v.
struct ThrownError {
  Value v;
};

base::Error MakeRuntimeError(std::string msg);
// rtErr: a RuntimeError from a fmt-style format.
template <typename... Args>
base::Error RtErr(fmt::format_string<Args...> f, Args&&... args) {
  return MakeRuntimeError(fmt::format(f, std::forward<Args>(args)...));
}
base::Error MakeThrownError(Value v);
// The message of a RuntimeError, or nullptr for other errors.
const RuntimeError* AsRuntimeError(const base::Error& e);

// Conversions and operators. The text of an array stops growing once it passes kStringCap: the
// ways a script keeps such a text (operators, String, join) then fail at the cap.
std::string ToString(const Value& v);
std::string NumberToString(double n);
double ToNumber(const Value& v);
inline bool Truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::kUndefined:
      return false;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kNumber:
      return v.AsNumber() != 0 && v.AsNumber() == v.AsNumber();  // NaN is falsy
    case Kind::kString:
      return !v.AsString().empty();
    default:
      return true;
  }
}
const char* TypeOf(const Value& v);
base::Result<Value> BinOp(std::string_view op, const Value& l, const Value& r);
bool LooseEq(const Value& l, const Value& r);
bool StrictEq(const Value& l, const Value& r);
// The i-th argument, or undefined.
Value Arg(const std::vector<Value>& args, size_t i);

// Starts work at once on a thread of its own (with a large stack) and gives its Future. When too
// many tasks are live, the Future holds a RuntimeError instead and the work never runs.
std::shared_ptr<Future> NewFuture(std::function<base::Result<Value>()> work);
// A Future's result, or the value itself when it is not a Future.
base::Result<Value> AwaitValue(const Value& v);

// Reads a number by the language's grammar: decimal, hexadecimal with binary exponent, inf and
// infinity; nullopt when the text does not read in full or lies beyond the largest float.
struct NumberGrammar {
  bool underscores = false;  // single underscores between digits
  bool nan_word = false;     // "nan" in any case, unsigned
};
std::optional<double> ParseNumber(std::string_view text, NumberGrammar g = {});

// Unicode helpers over UTF-8 text (one U+FFFD per invalid byte).
bool IsSpaceRune(char32_t c);
std::string TrimSpaceU(std::string_view s);
// Takes the first character off `rest` (not empty) and gives its text.
std::string TakeRune(std::string_view& rest);
size_t RuneLen(const StrData& s);

inline constexpr size_t kStringCap = 16777216;
// Arrays grow by `push` and `concat`; one that doubles by concatenating itself would otherwise
// take all memory in a few dozen steps.
inline constexpr size_t kArrayCap = 16777216;
base::Status ArrayCapCheck(size_t items);

}  // namespace vyx::js
