/*
 * Sends real signals to the test process and watches which contexts end. The tests cover repeated
 * interrupts, telling signals apart, and a signal ignored beforehand, and each checks the actions
 * left after Stop.
 */
#include "base/signal_watch.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base {
namespace {

// An upper bound for waits that should succeed, so a lost cancellation fails the test instead of
// hanging it.
constexpr auto kGuard = std::chrono::seconds(10);

TEST(SignalWatch, EachInterruptEndsTheCurrentFreshContextOnly) {
  auto watch = SignalWatch::Start();
  Context session = watch->Context();
  Context first = watch->Fresh();
  ASSERT_EQ(kill(getpid(), SIGINT), 0);  // the process must survive
  ASSERT_TRUE(first.WaitFor(kGuard));
  ASSERT_TRUE(session.WaitFor(kGuard));

  // Loop emptied its list of fresh contexts before it cancelled first, so this one can only belong
  // to a later signal.
  Context second = watch->Fresh();
  EXPECT_FALSE(second.IsDone()) << "a fresh context is not ended by an earlier interrupt";
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(second.WaitFor(kGuard));
  EXPECT_EQ(watch->Count(), 2);

  watch->Stop();
  watch->Stop();
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalWatch, NamedSignalsAreTold) {
  auto watch = SignalWatch::Start({SIGINT, SIGTERM, SIGHUP});
  Context ending = watch->ContextOf({SIGTERM, SIGHUP});
  Context turn = watch->Fresh();
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(turn.WaitFor(kGuard));
  // Proving that nothing happens needs a real wait, kept short because it runs to its end on
  // success.
  EXPECT_FALSE(ending.WaitFor(std::chrono::milliseconds(50))) << "an interrupt only stops the work";
  EXPECT_EQ(watch->First(), SIGINT);
  EXPECT_EQ(watch->FirstOf({SIGTERM, SIGHUP}), 0);

  Context next = watch->Fresh();
  // One SIGHUP reaches both kinds of context: ending as a waiter on that signal, next as the
  // current fresh context.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);  // the process must survive
  ASSERT_TRUE(ending.WaitFor(kGuard));
  ASSERT_TRUE(next.WaitFor(kGuard)) << "an ending signal stops the running work too";
  EXPECT_EQ(watch->FirstOf({SIGTERM, SIGHUP}), SIGHUP);
  EXPECT_TRUE(watch->ContextOf({SIGHUP}).IsDone()) << "a signal that already came";
  EXPECT_FALSE(watch->ContextOf({SIGTERM}).IsDone());
  EXPECT_EQ(watch->First(), SIGINT);
  EXPECT_EQ(watch->Count(), 2);
  watch->Stop();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
}

TEST(SignalWatch, AnIgnoredSignalStaysIgnored) {
  // As under nohup: the terminal's hang-up was meant not to end the program.
  signal(SIGHUP, SIG_IGN);
  auto watch = SignalWatch::Start({SIGINT, SIGHUP});
  struct sigaction now {};
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // The kernel discards an ignored signal, so no byte enters the pipe and the session context
  // stays live.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  Context session = watch->Context();
  EXPECT_FALSE(session.WaitFor(std::chrono::milliseconds(50)));
  watch->Stop();
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // Signal actions belong to the whole process, so the ignore would otherwise outlast this test.
  signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace base
