// The memory budget of a script run: the bytes that its values hold (strings, arrays, objects,
// closures, futures), the temporaries its built-ins make and what parsing its source holds (tokens,
// syntax tree), counted when they are allocated and given back when they are freed. A value shared
// by several others is counted once, by its payload.
//
// Threads: a MemAccount is shared by every task of one run. Charges come from threads that run
// the run's code (bound with MemBinding); gives back may come from any thread, also after the
// interpreter is gone: the account lives until its last claimed byte is given back.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error.h"

namespace vyx::js {

// Bytes that the values of one run may hold at once.
inline constexpr int64_t kMemoryBudget = int64_t{256} << 20;

class MemAccount {
 public:
  // A new account; its creator holds it until Release.
  static MemAccount* New(int64_t limit);
  void Release() { Give(1); }
  MemAccount(const MemAccount&) = delete;
  MemAccount& operator=(const MemAccount&) = delete;

  // Once a charge did not fit, the run is over: it stays spent even when memory is given back, so
  // a script cannot catch the error and go on.
  bool Spent() const { return spent_.load(std::memory_order_relaxed); }
  int64_t Limit() const { return limit_; }
  // Bytes claimed now and the most ever claimed (including the spare bytes threads hold).
  int64_t Used() const { return used_.load(std::memory_order_relaxed) - 1; }
  int64_t Peak() const { return peak_.load(std::memory_order_relaxed) - 1; }

  // Spends the budget at once (an allocation failed).
  void MarkSpent() { spent_.store(true, std::memory_order_relaxed); }
  // The error of a spent budget.
  base::Error SpentError() const;

  // ---- for MemClaim and MemBinding ----
  // Adds n bytes unless that passes the limit (then marks the account spent and adds nothing).
  bool Take(int64_t n);
  // Adds n bytes even past the limit (memory already in use); marks the account spent then.
  void Force(int64_t n);
  // Gives n bytes back; the account is freed with its last byte.
  void Give(int64_t n);

 private:
  explicit MemAccount(int64_t limit) : limit_(limit) {}
  void NotePeak(int64_t now);

  // Read at every step of the run: kept apart from the counters that every claim writes.
  alignas(64) std::atomic<bool> spent_{false};
  const int64_t limit_;
  alignas(64) std::atomic<int64_t> used_{1};  // claimed bytes plus the creator's one
  std::atomic<int64_t> peak_{1};
};

// Makes `account` the calling thread's for as long as it lives; the outer binding comes back after.
class MemBinding {
 public:
  explicit MemBinding(MemAccount* account);
  ~MemBinding();
  MemBinding(const MemBinding&) = delete;
  MemBinding& operator=(const MemBinding&) = delete;

 private:
  MemAccount* saved_account_;
  int64_t saved_spare_;
};

// The account bound to the calling thread, or nullptr.
MemAccount* CurrentAccount();

// Bytes claimed on the calling thread's account (nothing is counted on a thread without one),
// given back when the claim is dropped or changed. A payload holds the claim of its memory.
// Move-only; not for concurrent use.
class MemClaim {
 public:
  MemClaim() = default;
  ~MemClaim() { Reset(); }
  MemClaim(MemClaim&& o) noexcept : account_(o.account_), bytes_(o.bytes_) { o.bytes_ = 0; }
  MemClaim& operator=(MemClaim&& o) noexcept;

  // Claims n more bytes; fails with the budget error, claiming nothing, when they do not fit.
  base::Status Add(int64_t n);
  // Claims until the claim is n bytes, even past the budget (memory already taken): the run then
  // ends at its next step.
  void SetExactly(int64_t n);
  int64_t bytes() const { return bytes_; }
  void Reset();

 private:
  void GiveBack(int64_t n);

  MemAccount* account_ = nullptr;
  int64_t bytes_ = 0;
};

}  // namespace vyx::js
