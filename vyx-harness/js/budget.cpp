/*
 * Counts a run's bytes against one limit, with a stock of spare bytes per thread in front of the
 * shared account. MemClaim::Add draws on the bound thread's spare and calls Take only when that
 * runs short; GiveBack refills the spare and returns the surplus. Claimed bytes double as
 * references: the account deletes itself when its count reaches zero.
 */
#include "vyx-harness/js/budget.h"

#include <algorithm>

#include "vyx-harness/js/value.h"

namespace vyx::js {

namespace {

// A thread takes bytes from its account in chunks while the account is far from its limit, and
// keeps what it gives back up to two chunks, so that most claims touch no shared memory.
constexpr int64_t kSpareChunk = int64_t{64} << 10;

// Spare bytes are already counted in the account's used_, though no claim holds them.
struct ThreadMem {
  MemAccount* account;
  int64_t spare;
};
constinit thread_local ThreadMem g_mem{nullptr, 0};

}  // namespace

MemAccount* MemAccount::New(int64_t limit) { return new MemAccount(limit); }

base::Error MemAccount::SpentError() const {
  return RtErr("script memory budget exceeded (its values held more than {} MiB at once)", limit_ >> 20);
}

void MemAccount::NotePeak(int64_t now) {
  int64_t p = peak_.load(std::memory_order_relaxed);
  while (now > p && !peak_.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}

bool MemAccount::Take(int64_t n) {
  if (Spent()) return false;
  // Adding before checking keeps racing threads from both passing on a stale figure. With limit
  // 1000 and 600 claimed, Take(600) sees 1201, less the creator's one is 1200, and undoes the add.
  int64_t now = used_.fetch_add(n, std::memory_order_relaxed) + n;
  if (now - 1 > limit_) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    spent_.store(true, std::memory_order_relaxed);
    return false;
  }
  NotePeak(now);
  return true;
}

void MemAccount::Force(int64_t n) {
  int64_t now = used_.fetch_add(n, std::memory_order_relaxed) + n;
  if (now - 1 > limit_) spent_.store(true, std::memory_order_relaxed);
  NotePeak(now);
}

void MemAccount::Give(int64_t n) {
  if (used_.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
}

MemBinding::MemBinding(MemAccount* account) : saved_account_(g_mem.account), saved_spare_(g_mem.spare) {
  g_mem = ThreadMem{account, 0};
}

MemBinding::~MemBinding() {
  // Spare left behind would keep the count above zero and the account alive.
  if (g_mem.account != nullptr && g_mem.spare > 0) g_mem.account->Give(g_mem.spare);
  g_mem = ThreadMem{saved_account_, saved_spare_};
}

MemAccount* CurrentAccount() { return g_mem.account; }

MemClaim& MemClaim::operator=(MemClaim&& o) noexcept {
  if (this != &o) {
    Reset();
    account_ = o.account_;
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

base::Status MemClaim::Add(int64_t n) {
  if (n <= 0) return base::Ok();
  if (bytes_ == 0) account_ = g_mem.account;
  if (account_ == nullptr) return base::Ok();
  if (account_->Spent()) return base::Err(account_->SpentError());
  if (account_ != g_mem.account) {
    if (!account_->Take(n)) return base::Err(account_->SpentError());
  } else if (ThreadMem& t = g_mem; t.spare >= n) {
    t.spare -= n;
  } else {
    int64_t need = n - t.spare;
    int64_t want = need;
    // Past half the limit only the exact need is taken, so idle spare does not use up the last
    // room.
    if (account_->Used() + need < account_->Limit() / 2) want += kSpareChunk;
    if (!account_->Take(want)) return base::Err(account_->SpentError());
    t.spare += want - n;
  }
  bytes_ += n;
  return base::Ok();
}

void MemClaim::SetExactly(int64_t n) {
  if (n < bytes_) {
    GiveBack(bytes_ - n);
    bytes_ = n;
  } else if (n > bytes_ && !Add(n - bytes_)) {
    // A failed Add leaves bytes_ unchanged, so the same difference is forced.
    account_->Force(n - bytes_);
    bytes_ = n;
  }
}

void MemClaim::Reset() {
  GiveBack(bytes_);
  bytes_ = 0;
}

void MemClaim::GiveBack(int64_t n) {
  if (n <= 0) return;
  if (account_ != g_mem.account) {
    account_->Give(n);
    return;
  }
  ThreadMem& t = g_mem;
  t.spare += n;
  // Keeping one chunk stops alternating claims and returns from hitting the account each time.
  if (t.spare > 2 * kSpareChunk) {
    account_->Give(t.spare - kSpareChunk);
    t.spare = kSpareChunk;
  }
}

}  // namespace vyx::js
