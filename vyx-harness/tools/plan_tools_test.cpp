/*
 * Tests the question, policy and plan-mode handlers by calling them with raw JSON and comparing
 * the exact text the model would get. A ScriptedHost supplies the answers and records what was
 * asked, which lets the tests also check that refused input never reached the user. The plan-mode
 * tests share a fixture whose boolean is the flag that PlanControl reads and writes. Steps within
 * a test build on each other, since the scripted answer, the recorded questions and the flag carry
 * over from one call to the next.
 */
#include "vyx-harness/tools/plan_tools.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "vyx-harness/tools/question_tool.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::tools {
namespace {

using testing::ScriptedHost;

// Folds success and failure into one string, with "error: " marking a failure, so a single
// comparison checks both the kind of result and its wording.
std::string Text(const Handler& h, std::string_view args) {
  auto r = h(base::Context::Background(), args);
  return r ? r->text : "error: " + r.error().Message();
}

// Getter(nullptr) yields a callable getter that returns a null host, which is a different case
// from an empty HostGetter.
HostGetter Getter(std::shared_ptr<Host> host) {
  return [host] { return host; };
}

TEST(AskUserQuestionTest, AnsweredThroughTheHost) {
  auto host = std::make_shared<ScriptedHost>();
  // The keys are given as b, a but expected back as a, b, and one answer is an array, so both key
  // order and value shape are checked.
  host->answers = Answers{{"b", "yes"}, {"a", base::Json::array({"x", "y"})}};
  Handler ask = AskUserHandler(Getter(host));
  std::string questions;
  // Builds six questions with seven options each, beyond the four of each that are kept, plus an
  // unknown "extra" field that must not cause a refusal. Doubled braces are literal braces for
  // fmt, and the first placeholder puts a comma before every question but the first.
  for (int i = 0; i < 6; ++i) {
    questions += fmt::format(R"({}{{"id":"q{}","question":"Q{}?","options":[{{"label":"1"}},{{"label":"2"}},)"
                             R"({{"label":"3"}},{{"label":"4"}},{{"label":"5"}},{{"label":"6"}},{{"label":"7"}}],"extra":1}})",
                             i ? "," : "", i, i);
  }
  EXPECT_EQ(Text(ask, R"({"questions":[)" + questions + "]}"), R"({"a":["x","y"],"b":"yes"})");
  ASSERT_EQ(host->asked.size(), 1u);
  ASSERT_EQ(host->asked[0].size(), 4u);  // only the first four questions
  EXPECT_EQ(host->asked[0][3].id, "q3");
  EXPECT_EQ(host->asked[0][0].options.size(), 4u);  // of four options each
  EXPECT_EQ(host->asked[0][0].options[3].label, "4");
}

TEST(AskUserQuestionTest, Refusals) {
  auto host = std::make_shared<ScriptedHost>();
  Handler ask = AskUserHandler(Getter(host));
  EXPECT_EQ(Text(ask, "{}"), "error: questions array is required");
  EXPECT_EQ(Text(ask, R"({"questions":[]})"), "error: questions array is required");
  // A blank id fails like a missing one, and the index in the message is zero-based. One bad
  // question refuses the whole call, even though question 1 is valid here.
  EXPECT_EQ(Text(ask, R"({"questions":[{"id":" ","question":"q"},{"id":"b","question":"q"}]})"),
            "error: question 0: id and question are both required");
  EXPECT_EQ(Text(ask, R"({"questions":[{"id":"a","question":"q"},{"id":"b","question":""}]})"),
            "error: question 1: id and question are both required");
  EXPECT_TRUE(host->asked.empty());  // nothing asked on bad input
  // Only the prefix is compared, which leaves the rest of the decoding message free to change.
  EXPECT_TRUE(base::HasPrefix(Text(ask, R"({"questions":"x"})"), "error: invalid arguments "));

  // A host that cannot reach a user and a null host give different messages: the first passes on
  // the host's own error, the second is caught before asking.
  Handler noop = AskUserHandler(Getter(std::make_shared<NoopHost>()));
  EXPECT_EQ(Text(noop, R"({"questions":[{"id":"a","question":"q"}]})"),
            "error: the user could not answer: " + std::string(NoopHost::kNoUser));
  Handler nobody = AskUserHandler(Getter(nullptr));
  EXPECT_EQ(Text(nobody, R"({"questions":[{"id":"a","question":"q"}]})"),
            "error: no interactive user is available in this session; proceed without asking and state assumptions");

  Registry sub;
  ASSERT_TRUE(RegisterAskUserDenied(sub));
  // The arguments are not valid JSON, yet the fixed refusal comes back, so the denied variant
  // answers without decoding them.
  EXPECT_EQ(sub.Execute(base::Context::Background(), "ask_user_question", "not even json").text,
            "error: " + std::string(kAskUserSubagentRefusal));
}

TEST(SetPolicyTest, PresetsKeepAndFeedback) {
  auto host = std::make_shared<ScriptedHost>();
  // Records each policy the setter receives. The handler's lambda holds it by reference, so it has
  // to outlive the handler.
  std::vector<std::string> applied;
  Handler set = SetPolicyHandler(Getter(host), [&](const std::string& p) { applied.push_back(p); });

  EXPECT_EQ(Text(set, R"({"reason":"  "})"),
            "error: reason is required: one sentence for the user explaining why this session needs a policy change");
  // The spaces around the label show that the answer is trimmed before it is matched.
  host->answers = Answers{{"set_policy", " 完全访问（off） "}};
  EXPECT_EQ(Text(set, R"({"reason":"need /etc"})"),
            "The user selected `off` for this session (effective immediately, this session only).");
  EXPECT_EQ(applied, std::vector<std::string>{"off"});
  // This refers into the host's record, so the checks on it are finished before the handler is
  // called again.
  const Question& q = host->asked.at(0).at(0);
  EXPECT_EQ(q.id, "set_policy");
  EXPECT_EQ(q.header, "策略变更");
  EXPECT_TRUE(base::HasSuffix(q.question, "重启后恢复原配置）。\n模型理由：need /etc"));
  ASSERT_EQ(q.options.size(), 3u);
  EXPECT_EQ(q.options[0].label, "保持当前 policy");
  EXPECT_EQ(q.options[1].label, "工作区访问（write-workspace）");
  EXPECT_FALSE(q.multi_select);

  host->answers = Answers{{"set_policy", "2"}};  // a number is not a label
  EXPECT_EQ(Text(set, R"({"reason":"r"})"),
            "The user did not pick a policy — the request was declined. User feedback: 2");
  // The host replies but has no entry for the question id, which counts as keeping the policy, not
  // as an error.
  host->answers = Answers{};
  EXPECT_TRUE(base::HasPrefix(Text(set, R"({"reason":"r"})"), "The user kept the current policy"));
  host->answers = base::Err(base::Error("gone"));
  EXPECT_EQ(Text(set, R"({"reason":"r"})"), "error: the user could not answer: gone");
  // Still one entry: feedback, no answer and a failed question all left the setter uncalled.
  EXPECT_EQ(applied.size(), 1u);
  // The host could still be asked here; the missing setter alone causes the refusal.
  EXPECT_EQ(Text(SetPolicyHandler(Getter(host), nullptr), R"({"reason":"r"})"),
            "error: no interactive user is available in this session; the policy cannot be changed");
}

// Binds one PlanControl to plan_ and host_ and gives it to both handlers, so entering through one
// is visible to the other. The lambdas capture the fixture itself, so changes a test makes to
// host_ or plan_ take effect on the next call.
class PlanModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_shared<ScriptedHost>();
    control_ = std::make_shared<PlanControl>([this] { return plan_; }, [this](bool on) { plan_ = on; },
                                             [this] { return std::static_pointer_cast<Host>(host_); });
    // The same object is passed twice, once as controller and once as enterer.
    enter_ = EnterPlanModeHandler(control_, control_);
    exit_ = ExitPlanModeHandler(control_, [this] { return std::static_pointer_cast<Host>(host_); });
  }
  bool plan_ = false;
  std::shared_ptr<ScriptedHost> host_;
  std::shared_ptr<PlanControl> control_;
  Handler enter_, exit_;
};

TEST_F(PlanModeTest, EnterAndExit) {
  EXPECT_EQ(Text(enter_, R"({"reason":""})"),
            "error: reason is required: one or two sentences on why this task warrants a plan first");
  EXPECT_TRUE(host_->asked.empty());

  // Text that matches neither label declines and comes back word for word as feedback.
  host_->answers = Answers{{"enter_plan_mode", "先说说为什么"}};
  EXPECT_EQ(Text(enter_, R"({"reason":"big change"})"),
            "The user declined plan mode. Feedback: 先说说为什么\n\nContinue executing the task directly.");
  host_->answers = Answers{{"enter_plan_mode", "直接执行"}};
  EXPECT_EQ(Text(enter_, R"({"reason":"big change"})"),
            "The user declined plan mode. Feedback: no reason given\n\nContinue executing the task directly.");
  EXPECT_FALSE(plan_);
  // The first recorded question, from the "先说说为什么" call; the blank reason before it recorded
  // nothing.
  const Question& q = host_->asked.at(0).at(0);
  EXPECT_EQ(q.id, "enter_plan_mode");
  EXPECT_EQ(q.question, "模型请求进入计划模式，先只读调研再呈交实施计划供你审批。理由：\nbig change");
  EXPECT_EQ(q.options.at(0).label, "进入计划模式");

  // A one-element array with padded text still matches the label, so answers from a
  // multiple-choice style reply work too.
  host_->answers = Answers{{"enter_plan_mode", base::Json::array({" 进入计划模式 "})}};
  EXPECT_TRUE(base::HasPrefix(Text(enter_, R"({"reason":"big change"})"), "The user approved entering plan mode."));
  EXPECT_TRUE(plan_);
  // The flag is now set, so this returns before the host is asked, although the scripted answer
  // would approve again.
  EXPECT_TRUE(base::HasPrefix(Text(enter_, R"({"reason":"again"})"), "Already in plan mode."));

  EXPECT_EQ(Text(exit_, R"({"plan":"no heading"})"),
            "error: the plan must be markdown starting with a # heading that names it");
  // A refusal without text must produce the default feedback sentence and leave the flag on, as
  // checked below.
  host_->plan = {false, ""};
  EXPECT_EQ(Text(exit_, R"({"plan":"\n\n# Plan\n- step"})"),
            "The plan was NOT approved. The user's feedback:\n\nThe user kept planning without written feedback. Ask "
            "what to adjust or revise the plan.\n\nRevise the plan and present it again with exit_plan_mode.");
  EXPECT_EQ(host_->plans.at(0), "\n\n# Plan\n- step");  // handed over with its blank lines
  EXPECT_TRUE(plan_);
  host_->plan = {true, ""};
  EXPECT_EQ(Text(exit_, R"({"plan":"# Plan"})"),
            "The user approved the plan. You are now out of plan mode — carry out the plan from your next step.");
  EXPECT_FALSE(plan_);
  // The same plan that was just approved is now refused, because approval cleared the flag.
  EXPECT_EQ(Text(exit_, R"({"plan":"# Plan"})"), "error: not in plan mode; exit_plan_mode is only usable in plan mode");
  // Plan mode is already off, yet the message is about the empty plan: the argument checks run
  // before the mode check.
  EXPECT_EQ(Text(exit_, R"({"plan":" "})"),
            "error: plan is required (the COMPLETE plan as markdown, starting with a # heading)");
}

TEST_F(PlanModeTest, WithoutAUser) {
  // A host that fails to ask ends as a declined request in normal text, whereas set_policy reports
  // the same failure as an error.
  host_->answers = base::Err(base::Error("no tty"));
  EXPECT_EQ(Text(enter_, R"({"reason":"r"})"),
            "The user declined plan mode. Feedback: no interactive user available (no tty)\n\nContinue executing the "
            "task directly.");
  // The host getter is callable but returns null, and the setter is empty, so both requests must
  // refuse without calling either a host or the setter.
  PlanControl nobody([] { return true; }, nullptr, [] { return std::shared_ptr<Host>(); });
  EXPECT_EQ(nobody.RequestEnterPlanMode(base::Context::Background(), "r").feedback, "no host available for approval");
  EXPECT_FALSE(nobody.SubmitPlan(base::Context::Background(), "# p").approved);
  // Here the flag is on and the plan is well formed, so only the null host is left to stop the
  // handler before SubmitPlan.
  auto always_plan = std::make_shared<PlanControl>([] { return true; }, nullptr, nullptr);
  EXPECT_EQ(Text(ExitPlanModeHandler(always_plan, Getter(nullptr)), R"({"plan":"# p"})"),
            "error: no host available to review the plan");
}

}  // namespace
}  // namespace vyx::tools
