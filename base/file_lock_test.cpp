#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/files.h"

namespace base {
namespace {

using testutil::TempDir;

TEST(FileLockTest, ALockFileHasOneHolderAtATime) {
  TempDir dir("lock");
  const std::string path = dir / "serve.lock";
  auto first = LockFile(path, false);
  ASSERT_TRUE(first) << first.error().Message();
  // Another open of the file is another holder, as another process would be.
  auto second = LockFile(path, false);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::kAlreadyExists));
  EXPECT_EQ(second.error().Message(), path + " is locked by another process");
  first->Reset();
  EXPECT_TRUE(LockFile(path, false));
  // A link in its place is not followed.
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link.lock").c_str()), 0);
  EXPECT_FALSE(LockFile(dir / "link.lock", true));
}

// What the takers share across processes: how many hold the lock now, and the most at once.
struct Holders {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::atomic<int> taken{0};
};

// Takes and lets go of the lock until the time is up, each holder removing the file before it
// lets go, as the session store does; half the takers wait for the lock, half only try.
void TakeInTurns(int dir_fd, Holders* holders, bool wait, std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    auto held = LockFileAt(dir_fd, "one.lock", "dir", wait);
    if (!held || !*held) continue;
    int now = holders->now.fetch_add(1) + 1;
    int most = holders->most.load();
    while (now > most && !holders->most.compare_exchange_weak(most, now)) {
    }
    holders->taken.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    holders->now.fetch_sub(1);
    RemoveLockFileAt(dir_fd, "one.lock", std::move(**held));
  }
}

TEST(FileLockTest, ALockFileRemovedAndMadeAgainByItsHoldersStillHasOneHolderAtATime) {
  TempDir dir("lock");
  UniqueFd dir_fd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd.valid());
  void* shared = ::mmap(nullptr, sizeof(Holders), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* holders = new (shared) Holders();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Three processes of two threads each, forked before this one starts any thread.
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::thread waiter(TakeInTurns, dir_fd.get(), holders, true, until);
      TakeInTurns(dir_fd.get(), holders, false, until);
      waiter.join();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(holders->most.load(), 1);
  EXPECT_GT(holders->taken.load(), 100);
  ::munmap(shared, sizeof(Holders));
}

}  // namespace
}  // namespace base
