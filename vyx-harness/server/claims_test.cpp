// Turn claims, the running turn and settling; the deferred host's answers and the pause of a
// question, on real harnesses with the fake provider.
#include <thread>

#include "vyx-harness/server/deferred_host.h"
#include "vyx-harness/server/testing_util.h"

namespace vyx::server {
namespace {

using namespace std::chrono_literals;
using testing::ServerTest;

// Generations start at 1 and go up by one per granted claim. The refused try in between uses no
// number, which is why the second grant is 2 and not 3. A release or an end counts only when it
// carries the generation that holds the claim now.
TEST_F(ServerTest, ClaimsByGeneration) {
  auto s = MustCreate();
  auto [g1, ok1] = s->TryClaim();
  EXPECT_TRUE(ok1);
  EXPECT_EQ(g1, 1u);
  EXPECT_FALSE(s->TryClaim().second);
  s->ReleaseClaim(g1);
  auto [g2, ok2] = s->TryClaim();
  EXPECT_TRUE(ok2);
  EXPECT_EQ(g2, 2u);
  s->ReleaseClaim(g1);  // a late release of an older claim
  EXPECT_FALSE(s->TryClaim().second) << "the newer claim holds";
  // Begun first, so the stale EndTurn below meets a running turn and not just a bare claim.
  s->BeginTurn([] {});
  s->EndTurn(g1);  // an older turn's end frees nothing either
  EXPECT_FALSE(s->TryClaim().second);
  s->EndTurn(g2);
  EXPECT_TRUE(s->TryClaim().second);
}

// WaitTurn tells whether the conversation became idle within the time given. A claim alone already
// makes it busy, before BeginTurn is called.
TEST_F(ServerTest, CancelAndWaitTurn) {
  auto s = MustCreate();
  EXPECT_TRUE(s->WaitTurn(0ms)) << "no running turn";
  auto [gen, ok] = s->TryClaim();
  ASSERT_TRUE(ok);
  EXPECT_FALSE(s->WaitTurn(20ms)) << "claimed";

  std::atomic<int> cancels{0};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init capture copies the binding, since lambdas before C++20 cannot capture structured
  // bindings directly.
  s->BeginTurn([&, cancel = cancel] {
    cancels++;
    cancel();
  });
  EXPECT_FALSE(s->WaitTurn(20ms)) << "the turn runs";
  // This thread ends the turn only once the context is cancelled, so the 10s wait below can
  // succeed only if CancelTurn really ran the callback.
  std::thread turn([&, gen = gen, ctx = ctx] {
    ctx.Wait();
    s->EndTurn(gen);
  });
  EXPECT_TRUE(s->CancelTurn());
  EXPECT_TRUE(s->WaitTurn(10s));
  turn.join();
  // Read after the join. The callback must have run exactly once, by CancelTurn and not again by
  // EndTurn.
  EXPECT_EQ(cancels, 1);
  auto [next, claimed] = s->TryClaim();
  EXPECT_TRUE(claimed);
  // A claim given back without a turn leaves the conversation idle too.
  s->ReleaseClaim(next);
  EXPECT_TRUE(s->WaitTurn(0ms));
}

TEST_F(ServerTest, CancelBeforeTheTurnBeginsCancelsIt) {
  // A background turn is claimed when its request is answered and begins on a task of its own.
  auto s = MustCreate();
  auto [gen, ok] = s->TryClaim();
  ASSERT_TRUE(ok);
  // There is no callback to run yet, so the cancel is remembered with the claim and still reported
  // as done.
  EXPECT_TRUE(s->CancelTurn()) << "claimed, not begun";
  std::thread task([&, gen = gen] {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    s->BeginTurn(cancel);
    // BeginTurn runs the callback at once when a cancel is pending, so the work never starts on a
    // live context.
    EXPECT_TRUE(ctx.IsDone()) << "begins cancelled";
    s->EndTurn(gen);
  });
  // The claim has been held since before the thread started, so this wait cannot return early even
  // if the task has not reached BeginTurn.
  EXPECT_TRUE(s->WaitTurn(10s));
  task.join();
  // The next claim's turn is not touched by the earlier cancel.
  auto [next, claimed] = s->TryClaim();
  ASSERT_TRUE(claimed);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->BeginTurn(cancel);
  EXPECT_FALSE(ctx.IsDone());
  s->EndTurn(next);
}

// One conversation runs a turn and the other stays idle: the idle one must not hold up the wait.
TEST_F(ServerTest, WaitSettledWaitsForEachRunningTurn) {
  auto a = MustCreate();
  auto b = MustCreate();
  auto [gen, ok] = a->TryClaim();
  ASSERT_TRUE(ok);
  a->BeginTurn([] {});
  std::thread ender([&, gen = gen] {
    // The delay lets WaitSettled start while the turn still runs.
    std::this_thread::sleep_for(50ms);
    a->EndTurn(gen);
  });
  srv_->WaitSettled(10s);
  // With a zero timeout this only looks: had WaitSettled returned before EndTurn, the claim would
  // still be held here.
  EXPECT_TRUE(a->WaitTurn(0ms));
  ender.join();
}

TEST(DeferredHostTest, AnswersAsTheNoUserHost) {
  // auto_approve is the input and the other fields are the expected answers. Approval comes with
  // empty feedback, refusal with the same texts as NoopHost.
  struct Case {
    bool auto_approve;
    bool escalation;
    bool plan;
    std::string plan_feedback;
    bool tool;
    std::string tool_feedback;
  } cases[] = {
      {true, true, true, "", true, ""},
      {false, false, false, std::string(tools::NoopHost::kPlanRefusal), false, std::string(tools::NoopHost::kToolRefusal)},
  };
  auto bg = base::Context::Background();
  for (const auto& c : cases) {
    DeferredHost host(c.auto_approve);
    auto esc = host.ApproveEscalation(bg, "bash", "rm x", "danger-full-access", "why");
    EXPECT_EQ(esc.approved, c.escalation);
    EXPECT_EQ(esc.grant_dir, "") << "never a folder";
    auto plan = host.ApprovePlan(bg, "# plan");
    EXPECT_EQ(plan.approved, c.plan);
    EXPECT_EQ(plan.feedback, c.plan_feedback);
    auto tool = host.ApproveTool(bg, "bash", "{}");
    EXPECT_EQ(tool.approved, c.tool);
    EXPECT_EQ(tool.feedback, c.tool_feedback);
    // A question fails under both settings, because auto approval cannot supply a user's answer.
    auto ask = host.AskUser(bg, {});
    ASSERT_FALSE(ask);
    EXPECT_EQ(ask.error().Message(), tools::NoopHost::kNoUser);
    EXPECT_TRUE(host.DeferInteractions());
    EXPECT_EQ(host.RefusesUnasked(), !c.auto_approve);
    EXPECT_TRUE(tools::Defers(&host));
    host.NotifyEvent("notice", "x");
  }
}

TEST_F(ServerTest, QuestionPausesTheTurnAndApprovalFollowsTheConversation) {
  for (bool auto_approve : {false, true}) {
    VyxSessionConfig cfg;
    // Left unset in the first round, so that round also covers the default, which must come out as
    // false.
    if (auto_approve) cfg.auto_approve = true;
    auto s = MustCreate(&cfg);
    ASSERT_TRUE(s);
    auto* host = dynamic_cast<DeferredHost*>(s->Root()->Host().get());
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->AutoApprove(), auto_approve);
    EXPECT_EQ(s->Harness()->Settings()->auto_approve, auto_approve);
    // The provider's one scripted reply calls the question tool. The turn must come back
    // successful but paused, with the provider's call id kept for the later answer.
    fake_.Script(nlohmann::json::array({{{"tool_calls", {{{"id", "q1"}, {"name", "ask_user_question"},
                                                          {"arguments", R"({"questions":[{"id":"a","question":"which?"}]})"}}}}}}));
    auto turn = s->Root()->RunTurn(base::Context::Background(), "ask me", true);
    ASSERT_TRUE(turn) << turn.error().Message();
    ASSERT_TRUE(turn->paused.has_value());
    ASSERT_EQ(turn->paused->calls.size(), 1u);
    EXPECT_EQ(turn->paused->calls[0].kind, "question");
    EXPECT_EQ(turn->paused->calls[0].call_id, "q1");
    // Both rounds share the fake provider, so the next one starts from a reset one.
    fake_.Reset();
  }
}

// Auto approval is taken from the conversation's own config only, while an unset policy falls back
// to the settings file.
TEST_F(ServerTest, SettingsAutoApprovalDoesNotLeakIntoConversations) {
  testing::WriteText(home_ / "settings.json", R"({"plugins": [], "auto_approve": true, "policy": "read-workspace"})");
  auto s = MustCreate();
  EXPECT_FALSE(s->Harness()->Settings()->auto_approve);
  EXPECT_FALSE(dynamic_cast<DeferredHost*>(s->Root()->Host().get())->AutoApprove());
  EXPECT_EQ(s->Harness()->Policy(), "read-workspace") << "no policy of its own: the settings' one";
}

}  // namespace
}  // namespace vyx::server
