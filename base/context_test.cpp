#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/event.h"
#include "base/scope_exit.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenWithExactTexts) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_FALSE(child.IsDone());
  EXPECT_TRUE(child.Check().has_value());
  cancel();
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCanceled));
  child_cancel();  // harmless after the fact
  EXPECT_FALSE(Context::Background().IsDone());
}

TEST(ContextTest, DeadlineExpiresAndChildKeepsTheEarlierOne) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, child_cancel] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
}

TEST(ContextTest, CauseCarriesTheReason) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, unused] = WithCancel(ctx);
  cancel(Error("session closed"));
  EXPECT_EQ(child.Err()->Message(), "context canceled");
  EXPECT_EQ(child.Cause()->Message(), "session closed");
}

TEST(ContextTest, OnDoneRunsOnceAndRegistrationUnregisters) {
  std::atomic<int> runs{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    auto reg = ctx.OnDone([&] { runs += 100; });
  }
  auto reg = ctx.OnDone([&] { runs++; });
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  auto late = ctx.OnDone([&] { runs++; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(ContextTest, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Event started, release;
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    started.Set();
    release.Wait();
    finished = true;
  }));
  std::thread canceller([&, cancel = cancel] { cancel(); });
  started.Wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);  // lets the drop below begin its wait first
    release.Set();
  });
  reg.reset();
  EXPECT_TRUE(finished) << "the callback was still running after its registration was dropped";
  canceller.join();
  releaser.join();

  // A callback that drops its own registration does not wait for itself.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto own = std::make_shared<Context::Registration>();
  *own = ctx2.OnDone([own] { *own = Context::Registration(); });
  cancel2();
}

TEST(ChanTest, SendRecvCloseAndCancel) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(*ch.Recv(Context::Background()), 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(ch.Send(ctx, 4).has_value());
  auto blocked = ch.Send(ctx, 5);  // full until cancelled
  t.join();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Is(ErrorKind::kCanceled));

  ch.Close();
  EXPECT_EQ(*ch.Recv(Context::Background()), 2);
  EXPECT_EQ(*ch.Recv(Context::Background()), 4);
  auto end = ch.Recv(Context::Background());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrorKind::kClosed));
  EXPECT_FALSE(ch.RecvFor(1ms).has_value());
}

TEST(ChanTest, RecvWakesOnSendFromAnotherThread) {
  Chan<std::string> ch(1);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ch.TrySend("hi");
  });
  EXPECT_EQ(*ch.Recv(Context::Background()), "hi");
  t.join();
}

TEST(EventTest, SetOnceReleasesWaiters) {
  Event ev;
  EXPECT_FALSE(ev.WaitFor(1ms));
  std::thread t([&] { EXPECT_TRUE(ev.Set()); });
  ev.Wait();
  t.join();
  EXPECT_FALSE(ev.Set());
  int n = 0;
  {
    ScopeExit bump([&] { n++; });
    ScopeExit skip([&] { n += 10; });
    skip.Dismiss();
  }
  EXPECT_EQ(n, 1);
}

// The waiter owns the latch or channel and destroys it the moment its wait returns, while the
// thread that woke it may still be in its call (a sanitizer build reports a fault there).
TEST(EventTest, AWaiterMayDestroyTheLatchOrChannelAsSoonAsItsWaitReturns) {
  for (int i = 0; i < 200; ++i) {
    auto ev = std::make_unique<Event>();
    std::thread t([e = ev.get()] { e->Set(); });
    ev->Wait();
    ev.reset();
    t.join();
  }
  for (int i = 0; i < 200; ++i) {
    auto ch = std::make_unique<Chan<int>>();
    std::thread t([c = ch.get()] { c->TrySend(1); });
    EXPECT_EQ(*ch->Recv(Context::Background()), 1);
    ch.reset();
    t.join();
  }
  for (int i = 0; i < 200; ++i) {
    auto ch = std::make_unique<Chan<int>>();
    std::thread t([c = ch.get()] { c->Close(); });
    EXPECT_FALSE(ch->Recv(Context::Background()).has_value());
    ch.reset();
    t.join();
  }
}

}  // namespace
}  // namespace base
