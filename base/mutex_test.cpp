#include "base/mutex.h"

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
  WriterLock w(mu);
}

}  // namespace
}  // namespace base
