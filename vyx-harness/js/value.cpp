/*
 * Implements the values of the script language, the scopes that hold its variables, futures,
 * errors, and the conversions and operators on values. Content on the heap sits behind a
 * shared_ptr, and the factories set its memory claim when they wrap it. Destructors pass what they
 * hold to FreeLater, which frees nested content in a loop instead of by recursion. Scopes form a
 * chain through their parents, searched from the innermost out, and take their lock only once they
 * are shared. Work that grows with the length of a text is charged through Interp::Spend.
 */
#include "vyx-harness/js/value.h"

#include <cmath>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "vyx-harness/js/build.h"
#include "vyx-harness/js/interp.h"

namespace vyx::js {

namespace {

// While a thread frees a value, the payloads that the freed parts held are queued here and freed
// one by one instead of recursively.
thread_local std::vector<std::shared_ptr<const void>>* g_free_queue = nullptr;

}  // namespace

// The outermost call on a thread owns the queue, and calls made by the destructors it sets off
// only add to it. For an array nested 100000 deep, freeing the outer one queues the next, the loop
// frees that, which queues the one after, and the stack stays flat.
void FreeLater(std::shared_ptr<const void> p) {
  if (!p || p.use_count() > 1) return;  // not the last owner: a plain release
  if (g_free_queue != nullptr) {
    g_free_queue->push_back(std::move(p));
    return;
  }
  std::vector<std::shared_ptr<const void>> queue;
  // Set before the first reset, as the destructor run by that reset must already find the queue.
  g_free_queue = &queue;
  p.reset();
  while (!queue.empty()) {
    // Taken out and popped before it is freed: freeing may push new entries, and a pop afterwards
    // would remove one of those instead.
    std::shared_ptr<const void> q = std::move(queue.back());
    queue.pop_back();
    q.reset();
  }
  g_free_queue = nullptr;
}

bool StrData::IsAscii() const {
  // A negative value means not worked out yet. Relaxed order is enough, since threads that race
  // here scan the same text and store the same answer.
  int8_t a = ascii.load(std::memory_order_relaxed);
  if (a >= 0) return a == 1;
  Interp::Spend(static_cast<int64_t>(s.size()));
  bool all = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      all = false;
      break;
    }
  }
  ascii.store(all ? 1 : 0, std::memory_order_relaxed);
  return all;
}

namespace {
// A block on the heap with a shared_ptr's control block: what each payload adds to its content.
constexpr int64_t kPayloadBytes = 48;
// libstdc++ keeps up to 15 characters inside the string object, so only a larger capacity costs a
// heap block, with one byte more for the terminator: capacity 30 counts 31.
int64_t HeapBytes(const std::string& s) { return s.capacity() > 15 ? static_cast<int64_t>(s.capacity()) + 1 : 0; }
}  // namespace

int64_t MemCost(const std::string& s) { return kPayloadBytes + static_cast<int64_t>(sizeof(StrData)) + HeapBytes(s); }
// Counts the capacity, not the size, because spare room is held as well. The elements count only
// as the Value objects themselves; what they point to carries its own claim.
int64_t MemCost(const Array& items) {
  return kPayloadBytes + static_cast<int64_t>(sizeof(ArrayData) + items.capacity() * sizeof(Value));
}
int64_t MemCost(const Object& entries) {
  int64_t n = kPayloadBytes + static_cast<int64_t>(sizeof(ObjectData));
  for (const auto& [k, v] : entries) n += kPayloadBytes + static_cast<int64_t>(sizeof(v) + sizeof(k)) + HeapBytes(k);
  return n;
}

Value Value::String(std::string s, MemClaim claim) {
  // The cost is read before the text is moved away. The claim then moves into the payload and is
  // given back with it.
  claim.SetExactly(MemCost(s));
  Value v;
  v.kind_ = Kind::kString;
  v.ptr_ = std::make_shared<const StrData>(std::move(s), std::move(claim));
  return v;
}
Value Value::MakeArray(Array items, MemClaim claim) {
  claim.SetExactly(MemCost(items));
  Value v;
  v.kind_ = Kind::kArray;
  v.ptr_ = std::make_shared<const ArrayData>(std::move(items), std::move(claim));
  return v;
}
Value Value::MakeObject(Object entries, MemClaim claim) {
  claim.SetExactly(MemCost(entries));
  Value v;
  v.kind_ = Kind::kObject;
  v.ptr_ = std::make_shared<const ObjectData>(std::move(entries), std::move(claim));
  return v;
}
Value Value::Function(std::shared_ptr<const Fn> fn) {
  // A closure keeps its defining scope alive: counted with it.
  int64_t scope = fn->env ? kPayloadBytes + fn->env->MemBytes() : 0;
  int64_t native = fn->native ? kPayloadBytes + static_cast<int64_t>(sizeof(Fn::Native)) + HeapBytes(fn->native->name) : 0;
  // Writes through a pointer to const, so this must happen while the function is being made,
  // before another thread can see it.
  const_cast<Fn&>(*fn).claim.SetExactly(kPayloadBytes + static_cast<int64_t>(sizeof(Fn)) + native + scope);
  Value v;
  v.kind_ = Kind::kFunction;
  v.ptr_ = std::move(fn);
  return v;
}
Value Value::MakeFuture(std::shared_ptr<Future> f) {
  f->claim_.SetExactly(kPayloadBytes + static_cast<int64_t>(sizeof(Future)));
  Value v;
  v.kind_ = Kind::kFuture;
  v.ptr_ = std::move(f);
  return v;
}
Value Value::Ns(Namespace ns) {
  Value v;
  v.kind_ = Kind::kNamespace;
  v.ns_ = ns;
  return v;
}

// The casts here and below do not check the kind: the caller must have done so. The reference
// lasts only as long as the payload does.
const Array& Value::AsArray() const { return static_cast<const ArrayData*>(ptr_.get())->items; }
const Object& Value::AsObject() const {
  return static_cast<const ObjectData*>(ptr_.get())->entries;
}
const std::shared_ptr<const Fn> Value::FnPtr() const {
  return std::static_pointer_cast<const Fn>(ptr_);
}
// Payloads are held as const whatever their kind, but a future still has to be filled, so the
// const is taken off again. MakeFuture was given a non-const object, which makes this valid.
std::shared_ptr<Future> Value::FuturePtr() const {
  return std::const_pointer_cast<Future>(std::static_pointer_cast<const Future>(ptr_));
}

ArrayData::~ArrayData() {
  for (Value& v : items) FreeLater(std::move(v.Payload()));
}
ObjectData::~ObjectData() {
  for (auto& [k, v] : entries) FreeLater(std::move(v.Payload()));
}
// A closure's scope can hold further closures with scopes of their own, so this chain goes through
// the queue too.
Fn::~Fn() { FreeLater(std::move(env)); }

// ---- Env ----

void RwSpin::LockSharedSlow() {
  // The caller has already counted itself as a reader. That is taken back before waiting, because
  // lock() gets in only when the state is exactly zero.
  state_.fetch_sub(1, std::memory_order_relaxed);
  while (state_.load(std::memory_order_relaxed) & kWriter) std::this_thread::yield();
  for (;;) {
    // Counts itself first and then looks at the state from before the addition. Without the writer
    // bit the lock is held, and a writer that comes later sees the count and waits. With it, the
    // count is undone and the wait starts again.
    uint32_t s = state_.fetch_add(1, std::memory_order_acquire);
    if ((s & kWriter) == 0) return;
    state_.fetch_sub(1, std::memory_order_relaxed);
    while (state_.load(std::memory_order_relaxed) & kWriter) std::this_thread::yield();
  }
}

void RwSpin::lock() {
  for (;;) {
    // Reset on every turn, since a failed exchange overwrites it with the state it saw. The
    // exchange may also fail for no reason, which the loop absorbs.
    uint32_t expected = 0;
    if (state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire)) return;
    std::this_thread::yield();
  }
}

namespace {
// Locks a scope only when it is shared.
struct ReadLock {
  // Whether to lock is decided once and remembered in mu_, so the destructor undoes exactly what
  // was done here, even if the scope becomes shared in between.
  ReadLock(RwSpin& mu, bool on) : mu_(on ? &mu : nullptr) {
    if (mu_) mu_->lock_shared();
  }
  ~ReadLock() {
    if (mu_) mu_->unlock_shared();
  }
  RwSpin* mu_;
};
struct WriteLock {
  WriteLock(RwSpin& mu, bool on) : mu_(on ? &mu : nullptr) {
    if (mu_) mu_->lock();
  }
  ~WriteLock() { unlock(); }
  // May be called early, to release an old value outside the lock; the null pointer then turns the
  // destructor's call into nothing.
  void unlock() {
    if (mu_) mu_->unlock();
    mu_ = nullptr;
  }
  RwSpin* mu_;
};
}  // namespace

// Must run before another thread can reach the scope, since the flag is what turns locking on. The
// walk stops at the first scope already shared, relying on every scope above that one being shared
// as well.
void Env::MarkCaptured() {
  for (Env* e = this; e != nullptr && !e->shared_.exchange(true); e = e->parent_.get()) {
  }
}

Env::~Env() {
  // The values went with the room they sit in (~ScopeWith).
  // A parent that others hold too is only released (the common case: the scope of a call).
  if (parent_ && parent_.use_count() == 1) FreeLater(std::move(parent_));
}

void Env::ReleaseSlots() {
  for (Slot& s : slots_) {
    if (s.value.Payload()) FreeLater(std::move(s.value.Payload()));
  }
  slots_.clear();
}

const Env::Slot* Env::FindLarge(std::string_view name, size_t hash,
                                std::atomic<uint32_t>* hint) const {
  // A use site first tries the slot where it last found the name.
  if (hint != nullptr) {
    uint32_t i = hint->load(std::memory_order_relaxed);
    // The hint is only a guess, perhaps from another scope, so range, hash and name are all
    // checked. A stale one costs a search and never gives a wrong slot, which is why relaxed order
    // will do.
    if (i < slots_.size() && slots_[i].hash == hash && SameName(slots_[i].name, name)) {
      return &slots_[i];
    }
  }
  const Slot* found = nullptr;
  if (index_) {
    // Different names may have the same hash, so each candidate is compared by name.
    auto [lo, hi] = index_->equal_range(hash);
    for (auto it = lo; it != hi; ++it) {
      if (SameName(slots_[it->second].name, name)) {
        found = &slots_[it->second];
        break;
      }
    }
  } else {
    for (const Slot& s : slots_) {
      if (s.hash == hash && SameName(s.name, name)) {
        found = &s;
        break;
      }
    }
  }
  if (found != nullptr && hint != nullptr) {
    hint->store(static_cast<uint32_t>(found - slots_.begin()), std::memory_order_relaxed);
  }
  return found;
}

// The caller has made sure that the name is absent and holds the lock if the scope is shared. Up
// to 15 variables are found by a plain scan; the 16th builds the index over all of them, and later
// ones are added singly. The index stores positions, which stay right when the slots move to a
// larger block.
void Env::Insert(std::string_view name, size_t hash, Value v) {
  slots_.emplace_back(hash, std::string(name), std::move(v));
  constexpr size_t kIndexFrom = 16;
  if (slots_.size() == kIndexFrom) {
    index_ = std::make_unique<std::unordered_multimap<size_t, uint32_t>>();
    for (uint32_t i = 0; i < slots_.size(); ++i) index_->emplace(slots_[i].hash, i);
  } else if (slots_.size() > kIndexFrom) {
    index_->emplace(hash, static_cast<uint32_t>(slots_.size() - 1));
  }
}

std::optional<Value> Env::Get(std::string_view name, size_t hash,
                              std::atomic<uint32_t>* hint) const {
  Value v;
  if (Lookup(name, hash, hint, v)) return v;
  return std::nullopt;
}

bool Env::Lookup(std::string_view name, size_t hash, std::atomic<uint32_t>* hint,
                 Value& out) const {
  // Each scope is locked only while it is searched, and the value is copied out under that lock,
  // so a later assignment cannot disturb the caller's copy.
  for (const Env* e = this; e != nullptr; e = e->parent_.get()) {
    ReadLock lock(e->mu_, e->IsShared());
    if (const Slot* s = e->Find(name, hash, hint)) {
      out = s->value;
      return true;
    }
  }
  return false;
}

// Assigns to the nearest scope that has the name. When none has it, the variable is created in the
// defining scope, so a first "x = 1" inside a loop's round is still there after the round.
void Env::Set(std::string_view name, size_t hash, Value v, std::atomic<uint32_t>* hint) {
  for (Env* e = this; e != nullptr; e = e->parent_.get()) {
    WriteLock lock(e->mu_, e->IsShared());
    if (Slot* s = e->Find(name, hash, hint)) {
      std::swap(s->value, v);
      lock.unlock();
      return;  // the old value is released outside the lock
    }
  }
  Env* home = DefiningScope();
  WriteLock lock(home->mu_, home->IsShared());
  if (Slot* s = home->Find(name, hash)) {  // another task declared it meanwhile
    std::swap(s->value, v);
    return;
  }
  home->Insert(name, hash, std::move(v));
}

// Steps over the scopes of loop rounds to the first one that is not a round, or to the outermost
// scope if all are.
Env* Env::DefiningScope() {
  Env* e = this;
  while (e->round_ && e->parent_ != nullptr) e = e->parent_.get();
  return e;
}

// Changes a variable's payload without copying it, when the slot and `seen` are its only owners.
// On false nothing has changed. The first scope that has the name decides. `grow` runs with that
// scope locked, and the lock is not recursive, so it must not look up variables there.
bool Env::GrowInPlace(std::string_view name, size_t hash, std::atomic<uint32_t>* hint, const Value& seen,
                      const std::function<void(Value&)>& grow) {
  for (Env* e = this; e != nullptr; e = e->parent_.get()) {
    WriteLock lock(e->mu_, e->IsShared());
    Slot* s = e->Find(name, hash, hint);
    if (s == nullptr) continue;
    const std::shared_ptr<const void>& payload = s->value.Payload();
    // Two owners, the slot and `seen`: a third could only have been copied from one of them, and
    // the slot is locked. The fence pairs with the release of a copy dropped on another thread.
    if (payload == nullptr || payload != seen.Payload() || payload.use_count() != 2) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    grow(s->value);
    return true;
  }
  return false;
}

// Looks only in this scope, so an inner declaration hides an outer one of the same name. Declaring
// a name twice replaces the value.
void Env::Declare(std::string_view name, size_t hash, Value v) {
  WriteLock lock(mu_, IsShared());
  if (Slot* s = Find(name, hash)) {
    std::swap(s->value, v);
    lock.unlock();
    return;
  }
  Insert(name, hash, std::move(v));
}

// `outside` is the number of references the caller accounts for. If the count equals it, nobody
// else holds the scope and no lock is needed; the fence makes the writes of threads that dropped
// theirs visible. Otherwise the remaining references are judged under the lock.
bool Env::OnlySelfHeld(const EnvPtr& e, long outside) {
  if (e.use_count() == outside) {
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  WriteLock lock(e->mu_, e->IsShared());
  return UnreachableLocked(e, outside);
}

// Handles cycles such as a function stored in the very scope it holds. On true the caller must be
// done with the scope: its variables and its parent link may be gone.
bool Env::BreakIfUnreachable(const EnvPtr& e, long outside) {
  if (e.use_count() == outside) return true;  // dropping the references frees it
  WriteLock lock(e->mu_, e->IsShared());
  if (!UnreachableLocked(e, outside)) return false;
  e->DropAllLocked();
  return true;
}

bool Env::EmptySharedIfUnreachable(const EnvPtr& e, long outside) {
  WriteLock lock(e->mu_, e->IsShared());
  if (e.use_count() == outside) {
    std::atomic_thread_fence(std::memory_order_acquire);
  } else if (!UnreachableLocked(e, outside)) {
    return false;
  }
  // Unlike DropAllLocked this keeps the parent, so the emptied scope still has its place in the
  // chain.
  e->ReleaseSlots();  // as in DropAllLocked, under the lock
  // Must go together with the slots, as its positions would point past the end; Insert builds a
  // new one at the 16th variable.
  e->index_.reset();
  return true;
}

// Takes the lock whatever the shared flag says and does not ask whether the scope is still
// reachable: that is for the caller to know.
void Env::BreakCycles() {
  WriteLock lock(mu_, true);
  DropAllLocked();
}

void Env::DropAllLocked() {
  // Freeing a value never waits for a scope's lock, so this one may stay held.
  for (Slot& s : slots_) FreeLater(std::move(s.value.Payload()));
  slots_.clear();
  index_.reset();
  FreeLater(std::move(parent_));
}

namespace {

// Every call makes and drops a scope, so each thread keeps a few freed scope blocks for the next
// ones instead of going through malloc each time. A block freed on another thread simply joins
// that thread's list. (Off under AddressSanitizer, which should see every block freed.)
#if defined(__SANITIZE_ADDRESS__)
constexpr int kPoolMax = 0;
#else
constexpr int kPoolMax = 32;
#endif

// allocate_shared converts this to its own block type, which holds the reference counts and the
// scope together, so each size of scope has its own pool of up to kPoolMax blocks per thread. The
// allocator has no state, hence the conversion that copies nothing and the equality that is always
// true.
template <typename T>
struct ScopeAlloc {
  using value_type = T;
  ScopeAlloc() = default;
  template <typename U>
  ScopeAlloc(const ScopeAlloc<U>&) {}

  // The link is written into the freed block itself, so the pool needs no memory of its own; the
  // static_assert in allocate makes sure that it fits.
  struct FreeBlock {
    FreeBlock* next;
  };
  // Plain data, so that it stays usable while the thread's other thread-locals are destroyed.
  struct Pool {
    FreeBlock* head;
    int count;
    bool closed;  // the thread is ending: blocks go straight back
  };
  static Pool& ThreadPool() {
    static constinit thread_local Pool pool{nullptr, 0, false};
    return pool;
  }
  // Empties the pool when its thread ends.
  struct Drain {
    ~Drain() {
      Pool& p = ThreadPool();
      while (p.head != nullptr) {
        FreeBlock* b = p.head;
        p.head = b->next;
        ::operator delete(b);
      }
      p.count = 0;
      // A scope freed later in the thread's end would otherwise refill a pool that nobody empties
      // any more.
      p.closed = true;
    }
  };

  T* allocate(size_t n) {
    static_assert(sizeof(T) >= sizeof(FreeBlock));
    if (n == 1) {
      Pool& p = ThreadPool();
      if (p.head != nullptr) {
        FreeBlock* b = p.head;
        p.head = b->next;
        --p.count;
        return reinterpret_cast<T*>(b);
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* ptr, size_t n) {
    if (n == 1) {
      Pool& p = ThreadPool();
      if (!p.closed && p.count < kPoolMax) {
        static thread_local Drain drain;  // registered with the first block kept
        (void)drain;
        p.head = new (ptr) FreeBlock{p.head};
        ++p.count;
        return;
      }
    }
    ::operator delete(ptr);
  }
  template <typename U>
  bool operator==(const ScopeAlloc<U>&) const {
    return true;
  }
};

}  // namespace

// A scope with room for N variables in its own allocation.
template <size_t N>
class ScopeWith final : public Env {
 public:
  ScopeWith(EnvPtr parent, bool shared)
      : Env(std::move(parent), shared, reinterpret_cast<Slot*>(room_), N) {}
  // The slots live in room_, a member of this class, so they must be destroyed here: when ~Env
  // runs, the room is already gone.
  ~ScopeWith() { ReleaseSlots(); }

 private:
  alignas(Slot) unsigned char room_[N * sizeof(Slot)];
};

namespace {
template <size_t N>
[[gnu::always_inline]] inline EnvPtr MakeScope(EnvPtr parent, bool shared) {
  return std::allocate_shared<ScopeWith<N>>(ScopeAlloc<ScopeWith<N>>(), std::move(parent), shared);
}
}  // namespace

// Shared from the start, so every access locks. NewScope begins unshared and skips the locks until
// MarkCaptured reaches it.
EnvPtr NewEnv(EnvPtr parent) { return MakeScope<4>(std::move(parent), true); }
EnvPtr NewScope(EnvPtr parent) { return MakeScope<4>(std::move(parent), false); }
EnvPtr NewRoundScope(EnvPtr parent) {
  EnvPtr e = NewScope(std::move(parent));
  e->MarkRound();
  return e;
}

// The copy has the same parent and shares the payloads, but its slots are its own: an assignment
// in one scope is not seen in the other. It starts out unshared and is not marked as a round.
std::shared_ptr<Env> Env::Copy() const {
  ReadLock lock(mu_, IsShared());
  // The copy of a loop's round that a kept function holds: as small as what it holds.
  size_t n = slots_.size();
  EnvPtr copy = n <= 1   ? MakeScope<1>(parent_, false)
                : n == 2 ? MakeScope<2>(parent_, false)
                         : MakeScope<4>(parent_, false);
  copy->Reserve(n);
  for (const Slot& s : slots_) copy->Insert(s.name, s.hash, s.value);
  return copy;
}

// ---- Future ----

Future::~Future() {
  // There may be no result at all, or an error, and neither has a value to free.
  if (result_ && *result_) FreeLater(std::move(result_->value().Payload()));
}

// The first result wins and later ones are dropped. Waiters are woken after the lock is released,
// so they do not run straight into it.
void Future::Put(base::Result<Value> r) {
  {
    base::MutexLock lock(mu_);
    if (result_) return;  // filled once
    result_ = std::move(r);
  }
  cv_.NotifyAll();
}

base::Result<Value> Future::Await() {
  base::MutexLock lock(mu_);
  // The condition is checked before sleeping, so a result that was put earlier is returned at
  // once. The result is copied and stays in place for others who await the same future.
  cv_.Wait(mu_, [&]() VYX_REQUIRES(mu_) { return result_.has_value(); });
  return *result_;
}

// Anything but a future passes through unchanged, so awaiting 5 gives 5.
base::Result<Value> AwaitValue(const Value& v) {
  if (!v.IsFuture()) return v;
  return v.FuturePtr()->Await();
}

// ---- errors ----

base::Error MakeRuntimeError(std::string msg) {
  // The "js: " prefix goes only into the error's text; the payload keeps the bare message. It is
  // built first, because msg is moved on the next line.
  base::Error e("js: " + msg);
  return e.WithPayload(RuntimeError{std::move(msg)});
}

base::Error MakeThrownError(Value v) {
  base::Error e(ToString(v));
  // The value itself travels with the error, so it can be recovered whole and not just as text.
  return e.WithPayload(ThrownError{std::move(v)});
}

const RuntimeError* AsRuntimeError(const base::Error& e) { return e.As<RuntimeError>(); }

Value Arg(const std::vector<Value>& args, size_t i) { return i < args.size() ? args[i] : Value(); }

// ---- conversions ----

const char* TypeOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kUndefined:
      return "undefined";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kFunction:
    case Kind::kFuture:
      return "function";
    default:
      return "object";
  }
}

namespace {

// The text of a value that is not an array; `scratch` holds it unless it is a string's own.
std::string_view ScalarText(const Value& v, std::string& scratch) {
  switch (v.kind()) {
    case Kind::kUndefined:
      return "undefined";
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kNumber:
      // Returns a view into scratch, valid until scratch is next changed.
      return scratch = NumberToString(v.AsNumber());
    case Kind::kString:
      return v.AsString();
    default:
      // All other kinds show only their type: an object gives "[object]", a function "[function]".
      scratch = '[';
      scratch += TypeOf(v);
      scratch += ']';
      return scratch;
  }
}

}  // namespace

base::Status ArrayCapCheck(size_t items) {
  if (items > kArrayCap) return base::Err(RtErr("array length exceeds {}-element cap (memory guard)", kArrayCap));
  return base::Ok();
}

std::string ToString(const Value& v) {
  std::string scratch;
  if (!v.IsArray()) {
    std::string_view text = ScalarText(v, scratch);
    Interp::Spend(static_cast<int64_t>(text.size()));
    // If the view points into scratch, the text is ours and can be moved out; otherwise it belongs
    // to a literal or to the value and is copied.
    return scratch.data() == text.data() ? std::move(scratch) : std::string(text);
  }
  // Nested arrays flatten into one list; walked with an explicit stack, as values can nest deeply.
  // The text is claimed on the memory budget as it grows; once that is spent it stops growing,
  // as at the cap, and the run ends at its next step.
  TextBuilder out;
  struct Frame {
    const Array* items;
    size_t next;
  };
  std::vector<Frame> stack{{&v.AsArray(), 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.items->size()) {
      stack.pop_back();
      continue;
    }
    // Taken before any push below, which may move the stack and leave f dangling. `e` refers into
    // the array, not the stack, and stays good.
    const Value& e = (*f.items)[f.next++];
    if (out.size() > kStringCap) break;
    // next has already moved on, so above 1 means not the first item of its array. [1, [2, 3], []]
    // gives "1,2,3,": the empty array adds nothing after its comma.
    if (f.next > 1 && !out.Append(",")) break;
    if (e.IsArray()) {
      stack.push_back({&e.AsArray(), 0});
    } else if (!out.Append(ScalarText(e, scratch))) {
      break;
    }
  }
  return std::move(out).TakeText();
}

// Undefined counts as 0, so undefined + 1 is 1. Text that is no number, and every kind not listed,
// gives NaN.
double ToNumber(const Value& v) {
  switch (v.kind()) {
    case Kind::kUndefined:
      return 0;
    case Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Kind::kNumber:
      return v.AsNumber();
    case Kind::kString: {
      Interp::Spend(static_cast<int64_t>(v.AsString().size()));
      std::optional<double> d = ParseNumber(TrimSpaceU(v.AsString()));
      return d ? *d : std::nan("");
    }
    default:
      return std::nan("");
  }
}

// Never converts. NaN differs from itself, as in IEEE arithmetic, and arrays, objects, functions,
// futures and namespaces compare unequal even to themselves. Texts of different length are told
// apart before any work is charged.
bool StrictEq(const Value& l, const Value& r) {
  if (l.kind() != r.kind()) return false;
  switch (l.kind()) {
    case Kind::kUndefined:
      return true;
    case Kind::kBool:
      return l.AsBool() == r.AsBool();
    case Kind::kNumber:
      return l.AsNumber() == r.AsNumber();
    case Kind::kString:
      if (l.AsString().size() != r.AsString().size()) return false;
      Interp::Spend(static_cast<int64_t>(l.AsString().size()));
      return l.AsString() == r.AsString();
    default:
      return false;
  }
}

// A boolean becomes a number and the loop starts over, at most once per side. true == "1" turns
// into 1 == "1", and then the text is read as the number 1, so they are equal. Undefined equals
// only undefined. Against a string, an array is compared by its text, so "1,2" equals [1, 2].
bool LooseEq(const Value& l0, const Value& r0) {
  Value l = l0, r = r0;
  for (;;) {
    if (l.IsUndefined() || r.IsUndefined()) return l.IsUndefined() && r.IsUndefined();
    Kind lk = l.kind(), rk = r.kind();
    if (lk == rk && (lk == Kind::kBool || lk == Kind::kNumber || lk == Kind::kString)) {
      return StrictEq(l, r);
    }
    if (lk == Kind::kBool) {
      l = Value::Number(l.AsBool() ? 1 : 0);
      continue;
    }
    if (rk == Kind::kBool) {
      r = Value::Number(r.AsBool() ? 1 : 0);
      continue;
    }
    if (lk == Kind::kNumber) return ToNumber(r) == l.AsNumber();
    if (rk == Kind::kNumber) return ToNumber(l) == r.AsNumber();
    if (lk == Kind::kString) return l.AsString() == ToString(r);
    if (rk == Kind::kString) return r.AsString() == ToString(l);
    return false;
  }
}

namespace {
int CompareTexts(const Value& l, const Value& r) {
  // Charges the shorter length, as the comparison reads no further than that.
  Interp::Spend(static_cast<int64_t>(std::min(l.AsString().size(), r.AsString().size())));
  return l.AsString().compare(r.AsString());
}
}  // namespace

base::Result<Value> BinOp(std::string_view op, const Value& l, const Value& r) {
  if (op.size() == 1) {
    switch (op[0]) {
      case '+': {
        // One string is enough to make this a concatenation: "a" + 1 is "a1". Without one both
        // sides become numbers, so adding two arrays gives NaN.
        if (l.IsString() || r.IsString()) {
          const std::string* ls = l.IsString() ? &l.AsString() : nullptr;
          const std::string* rs = r.IsString() ? &r.AsString() : nullptr;
          std::string lt, rt;
          // The converted text is kept in lt or rt, so the pointer stays valid; a side that is
          // already a string is used without a copy.
          if (!ls) ls = &(lt = ToString(l));
          if (!rs) rs = &(rt = ToString(r));
          if (ls->size() + rs->size() > kStringCap) {
            return base::Err(
                RtErr("string concatenation exceeds {}-byte cap (memory guard)", kStringCap));
          }
          TextBuilder out;
          VYX_RETURN_IF_ERROR(out.Reserve(ls->size() + rs->size()));
          VYX_RETURN_IF_ERROR(out.Append(*ls));
          VYX_RETURN_IF_ERROR(out.Append(*rs));
          return std::move(out).Take();
        }
        return Value::Number(ToNumber(l) + ToNumber(r));
      }
      case '-':
        return Value::Number(ToNumber(l) - ToNumber(r));
      case '*':
        return Value::Number(ToNumber(l) * ToNumber(r));
      case '/': {
        double d = ToNumber(r);
        // Division by zero gives NaN, not infinity, and the remainder below does the same. The
        // test also catches negative zero.
        if (d == 0) return Value::Number(std::nan(""));
        return Value::Number(ToNumber(l) / d);
      }
      case '%': {
        double d = ToNumber(r);
        if (d == 0) return Value::Number(std::nan(""));
        return Value::Number(std::fmod(ToNumber(l), d));
      }
      case '<':
      case '>': {
        bool lt = op[0] == '<';
        // Compared as text only when both are strings: "10" < "9" is true by bytes, while "10" < 9
        // compares 10 with 9 and is false.
        if (l.IsString() && r.IsString()) {
          int c = CompareTexts(l, r);
          return Value::Bool(lt ? c < 0 : c > 0);
        }
        double a = ToNumber(l), b = ToNumber(r);
        return Value::Bool(lt ? a < b : a > b);
      }
      default:
        break;
    }
  } else if (op == "**") {
    return Value::Number(std::pow(ToNumber(l), ToNumber(r)));
  } else if (op == "<=" || op == ">=") {
    bool le = op[0] == '<';
    if (l.IsString() && r.IsString()) {
      int c = CompareTexts(l, r);
      return Value::Bool(le ? c <= 0 : c >= 0);
    }
    double a = ToNumber(l), b = ToNumber(r);
    return Value::Bool(le ? a <= b : a >= b);
  } else if (op == "===") {
    return Value::Bool(StrictEq(l, r));
  } else if (op == "!==") {
    return Value::Bool(!StrictEq(l, r));
  } else if (op == "==") {
    return Value::Bool(LooseEq(l, r));
  } else if (op == "!=") {
    return Value::Bool(!LooseEq(l, r));
  }
  return base::Err(RtErr("unsupported operator {}", base::Quote(op)));
}

// ---- text helpers ----

std::string TakeRune(std::string_view& rest) {
  // Invalid input comes back as the encoded replacement character instead of its raw bytes, while
  // `rest` still moves on by the bytes actually read.
  base::utf8::Decoded d = base::utf8::DecodeRune(rest);
  std::string out = d.rune == base::utf8::kReplacement ? base::utf8::EncodeRune(d.rune)
                                                      : std::string(rest.substr(0, d.size));
  rest.remove_prefix(d.size);
  return out;
}

size_t RuneLen(const StrData& s) {
  // In ASCII text every byte is one character, so the size is the answer, and IsAscii remembers
  // its result. Other text is counted, and charged, on each call.
  if (s.IsAscii()) return s.s.size();
  Interp::Spend(static_cast<int64_t>(s.s.size()));
  return base::utf8::RuneCount(s.s);
}

std::string TrimSpaceU(std::string_view s) {
  Interp::Spend(static_cast<int64_t>(s.size()));
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    // A replacement character of size 1 stands for an invalid byte, not for a character in the
    // text, so trimming stops there and the byte is kept.
    if (!IsSpaceRune(d.rune) || (d.rune == base::utf8::kReplacement && d.size == 1)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeLastRune(s);
    if (!IsSpaceRune(d.rune) || (d.rune == base::utf8::kReplacement && d.size == 1)) break;
    s.remove_suffix(d.size);
  }
  return std::string(s);
}

}  // namespace vyx::js
