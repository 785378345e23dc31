#include "base/mutex.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::milliseconds;

struct Box {
  Mutex mu;
  CondVar cv;
  int value VYX_GUARDED_BY(mu) = 0;
};

// True when nobody holds the mutex (takes it and lets it go at once).
bool IsFree(Mutex& mu) VYX_EXCLUDES(mu) {
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}

TEST(MutexTest, WaitReturnsOnceThePredicateHolds) {
  Box box;
  std::thread setter([&] {
    MutexLock lock(box.mu);
    box.value = 7;
    box.cv.NotifyAll();
  });
  {
    MutexLock lock(box.mu);
    box.cv.Wait(box.mu, [&]() VYX_REQUIRES(box.mu) { return box.value == 7; });
    EXPECT_EQ(box.value, 7);
  }
  setter.join();
}

TEST(MutexTest, WaitForReportsTheTimeout) {
  Box box;
  MutexLock lock(box.mu);
  EXPECT_FALSE(box.cv.WaitFor(box.mu, milliseconds(5), [&]() VYX_REQUIRES(box.mu) { return box.value > 0; }));
  box.value = 1;
  EXPECT_TRUE(box.cv.WaitFor(box.mu, milliseconds(5), [&]() VYX_REQUIRES(box.mu) { return box.value > 0; }));
}

TEST(MutexTest, WaitUntilReturnsFalseAtTheDeadline) {
  Box box;
  MutexLock lock(box.mu);
  EXPECT_FALSE(box.cv.WaitUntil(box.mu, std::chrono::steady_clock::now() + milliseconds(5)));
}

TEST(MutexTest, ALockLetGoInItsScopeIsNotReleasedTwice) {
  Box box;
  {
    MutexLock lock(box.mu);
    lock.Unlock();
    EXPECT_TRUE(IsFree(box.mu));
    lock.Lock();
    box.value = 1;
  }
  EXPECT_TRUE(IsFree(box.mu));  // released once, at the end of the scope
}

TEST(MutexTest, ReadersShareAndAWriterExcludes) {
  SharedMutex mu;
  {
    ReaderLock a(mu);
    std::thread second([&] { ReaderLock b(mu); });  // a second reader does not block
    second.join();
  }
  // A reader that asks while a writer holds the lock sees only the writer's finished state, and a
  // writer that asks while a reader holds it changes nothing the reader sees. The pauses only
  // widen the window in which a lock that did not exclude would be caught.
  std::atomic<int> state{0};
  std::atomic<int> seen{-1};
  mu.Lock();
  std::thread reader([&] {
    ReaderLock r(mu);
    seen = state.load();
  });
  state = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  state = 2;
  mu.Unlock();
  reader.join();
  EXPECT_EQ(seen.load(), 2);

  mu.LockShared();
  std::thread writer([&] {
    WriterLock w(mu);
    state = 3;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state.load(), 2);
  mu.UnlockShared();
  writer.join();
  EXPECT_EQ(state.load(), 3);
}

}  // namespace
}  // namespace base
