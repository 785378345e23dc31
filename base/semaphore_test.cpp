#include "base/semaphore.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


namespace base {
namespace {

using std::chrono::milliseconds;

TEST(SemaphoreTest, AtMostItsSlotsHoldAtOnce) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        SemaphoreSlot slot(sem);
        ASSERT_TRUE(slot.Acquire(Context::Background()));
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

// Polls until sem has n waiters (the queue is not otherwise observable).
void AwaitWaiting(Semaphore& sem, size_t n) {
  while (sem.Waiting() != n) std::this_thread::sleep_for(milliseconds(1));
}

TEST(SemaphoreTest, WaitersGetTheirSlotsInTheOrderTheyCame) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Context::Background()));
  Mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(sem.Acquire(Context::Background()));
      {
        MutexLock lock(mu);
        order.push_back(i);
      }
      sem.Release();
    });
    AwaitWaiting(sem, static_cast<size_t>(i) + 1);
  }
  sem.Release();
  for (auto& t : waiters) t.join();
  MutexLock lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.Waiting(), 0u);
}

TEST(SemaphoreTest, AWaitWhoseContextEndsGivesItsErrorAndHoldsNothing) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status waited;
  std::thread waiter([&, ctx = ctx] { waited = sem.Acquire(ctx); });
  AwaitWaiting(sem, 1);
  cancel();
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "context canceled");
  // An ended context never takes a slot, even a free one.
  sem.Release();
  EXPECT_FALSE(sem.Acquire(ctx));
  // The cancelled waiter left the queue: the one slot is free for the next.
  EXPECT_EQ(sem.Waiting(), 0u);
  SemaphoreSlot slot(sem);
  EXPECT_TRUE(slot.Acquire(Context::Background()));
}

TEST(SemaphoreTest, AWaiterWhoseContextEndsLeavesTheQueueAtOnce) {
  // The release right after the end goes to the waiter behind, never to one that ended and whose
  // thread has not run since (before, it left the queue only then).
  Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Context::Background()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr size_t kEnding = 4;
  std::vector<Status> waited(kEnding + 1);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i <= kEnding; ++i) {
    Context mine = i < kEnding ? ctx : Context::Background();
    waiters.emplace_back([&sem, &waited, i, mine] {
      SemaphoreSlot slot(sem);
      waited[i] = slot.Acquire(mine);
    });
    AwaitWaiting(sem, i + 1);
  }
  cancel();
  EXPECT_EQ(sem.Waiting(), 1u);
  sem.Release();
  for (auto& t : waiters) t.join();
  for (size_t i = 0; i < kEnding; ++i) EXPECT_FALSE(waited[i]) << "waiter " << i << " was given a slot";
  EXPECT_TRUE(waited[kEnding]);
}

TEST(SemaphoreTest, ASlotIsGivenBackWhenItsScopeEnds) {
  Semaphore sem(1);
  {
    SemaphoreSlot slot(sem);
    ASSERT_TRUE(slot.Acquire(Context::Background()));
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(500));
  SemaphoreSlot again(sem);
  EXPECT_TRUE(again.Acquire(ctx));
  cancel();
}

}  // namespace
}  // namespace base
