/*
 * Sends real SIGINT signals to the test process and checks which contexts they end, how they are
 * counted, and that stopping restores the default action.
 */
#include "vyx-harness/app/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vyx::app {
namespace {

constexpr auto kGuard = std::chrono::seconds(10);

TEST(InterruptWatch, EachInterruptEndsTheCurrentFreshContextOnly) {
  auto watch = InterruptWatch::Start();
  base::Context session = watch->Context();
  base::Context first = watch->Fresh();
  ASSERT_EQ(kill(getpid(), SIGINT), 0);  // the process must survive
  ASSERT_TRUE(first.WaitFor(kGuard));
  ASSERT_TRUE(session.WaitFor(kGuard));

  // Created only after the first interrupt was seen to end its contexts; made earlier, it could
  // have been cancelled along with them.
  base::Context second = watch->Fresh();
  EXPECT_FALSE(second.IsDone()) << "a fresh context is not ended by an earlier interrupt";
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(second.WaitFor(kGuard));
  // The watch counts before it cancels, so once second has ended the count already includes its
  // interrupt.
  EXPECT_EQ(watch->Count(), 2);

  watch->Stop();
  watch->Stop();
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace vyx::app
