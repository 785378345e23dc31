#include "tavlo/platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "testing/files.h"

namespace tavlo::platform {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, ALaterStartHandsOverToTheHolder) {
  testutil::TempDir tmp;
  const std::string dir = tmp / "profile";
  auto first = ClaimProfile(dir);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(*first);
  std::atomic<int> shown{0};
  (*first)->Serve([&] { ++shown; });
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/window.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 1; i <= 2; ++i) {
    auto later = ClaimProfile(dir);
    ASSERT_TRUE(later) << later.error().Message();
    EXPECT_FALSE(*later) << "a second claim while the first holds";
    // The holder shows its window after it answered.
    for (int n = 0; n < 500 && shown.load() < i; ++n) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shown.load(), i);
  }
  // The holder gone, the next start holds the profile again (its socket file left behind).
  first->reset();
  auto again = ClaimProfile(dir);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(*again);
}

TEST(SingleInstance, AHolderThatNeverAnswersIsAnError) {
  testutil::TempDir tmp;
  const std::string dir = tmp / "profile";
  auto silent = ClaimProfile(dir);  // holds the lock but serves no one
  ASSERT_TRUE(silent && *silent);
  auto later = ClaimProfile(dir);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().Message().find("没有应答"), std::string::npos) << later.error().Message();
}

}  // namespace
}  // namespace tavlo::platform
