/*
 * Drives a WeixinHost against a fake WeChat service to check how questions are asked, answered and
 * ended. A question blocks its caller, so a test that answers one asks it on a separate thread,
 * watches the service's log until the question has gone out, and then pushes the reply into the
 * UserMux. The log grows throughout a test, so each wait names the total number of sends so far.
 * Results written by a thread are read after its join.
 */
#include "vyx-harness/weixin/host.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fakes/fake_weixin.h"
#include "testing/files.h"
#include "vyx-harness/weixin/routing.h"

namespace vyx::weixin {
namespace {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Ok()) << fake_.StartError();
    fake_.ValidTokens({"T"});
    setenv("VYX_HOME", (dir_.path() + "/home").c_str(), 1);
    Tuning t;
    // Twice the 10 seconds WaitSent allows (500 rounds of 20 ms), so a question does not time out
    // while the test still looks for it.
    t.answer_wait = std::chrono::milliseconds(20000);
    SetTuning(t);
  }
  void TearDown() override {
    cancel_();
    mux_.Wait();
    SetTuning(Tuning{});
    unsetenv("VYX_HOME");
  }

  // The questions sent so far.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    nlohmann::json log = fake_.Log();
    for (const auto& m : log["sends"]) out.push_back(m["item_list"][0]["text_item"]["text"]);
    return out;
  }
  void WaitSent(size_t n) {
    for (int i = 0; i < 500 && Sent().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(Sent().size(), n);
  }
  // A piece of the sender, as the poll loop hands it over.
  void Answer(const std::string& text) { mux_.Push(Piece{"u", "ctx", text, {}, std::nullopt, {}, {}}); }

  // Built from top to bottom and destroyed in reverse: bot_ needs the fake's address, and host_
  // goes before the mux_ and pool_ it points to.
  fakes::FakeWeixin fake_;
  testutil::TempDir dir_{"weixin"};
  std::pair<base::Context, base::CancelFunc> daemon_ = base::WithCancel(base::Context::Background());
  base::CancelFunc cancel_ = daemon_.second;
  std::shared_ptr<Client> bot_ = std::make_shared<Client>(Endpoint{"T", fake_.BaseUrl()});
  AgentPool pool_{agent::Options{}, bot_, daemon_.first};
  UserMux mux_{daemon_.first, bot_, &pool_, dir_.path(), std::make_shared<Ledger>(State{})};
  WeixinHost host_{bot_, &mux_, &pool_, "u", daemon_.first};
};

// The options stay empty, so the reply's text itself becomes the answer.
tools::Question Q(std::string id, std::string text) {
  tools::Question q;
  q.id = std::move(id);
  q.question = std::move(text);
  return q;
}

TEST_F(HostTest, QuestionsOfOneSenderAreAskedOneAtATime) {
  host_.SetTurnToken("turn-token");
  base::Result<tools::Answers> first, second;
  std::thread a([&] { first = host_.AskUser(base::Context::Background(), {Q("a", "first?")}); });
  // The first question must be out before the second thread starts, or either could be asked
  // first.
  WaitSent(1);
  std::thread b([&] { second = host_.AskUser(base::Context::Background(), {Q("b", "second?")}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Sent(), std::vector<std::string>{"❓ first?\n请直接回复内容"});  // the second waits
  Answer("");  // no text: no answer, the wait goes on
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Answer("one");
  // "two" may be pushed only once the second question is out; sooner, it would not answer that
  // question.
  WaitSent(2);
  Answer("two");
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*first)["a"], "one");
  EXPECT_EQ((*second)["b"], "two");
  EXPECT_EQ(fake_.Log()["sends"][0]["context_token"], "turn-token");
}

TEST_F(HostTest, ApprovalsTimeoutsAndTheDaemonsEnd) {
  // "2" refuses by number, the next two match a label exactly. The last merely contains "批准",
  // which is not enough for an approval: it refuses, and the whole text comes back as feedback.
  std::vector<std::string> replies = {"2", "拒绝", "批准", "我批准了,但先备份"};
  std::vector<tools::ApproveDecision> got;
  std::thread t([&] {
    for (size_t i = 0; i < replies.size(); ++i) {
      got.push_back(host_.ApproveTool(base::Context::Background(), "bash", std::string(900, 'x')));
    }
  });
  for (size_t i = 0; i < replies.size(); ++i) {
    WaitSent(i + 1);
    Answer(replies[i]);
  }
  t.join();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].approved);
  EXPECT_EQ(got[0].feedback, "");
  EXPECT_FALSE(got[1].approved);
  EXPECT_TRUE(got[2].approved);
  EXPECT_FALSE(got[3].approved);
  EXPECT_EQ(got[3].feedback, "我批准了,但先备份");
  EXPECT_EQ(Sent()[0], "❓ 🔒 审批执行工具 bash\n" + std::string(800, 'x') + "…\n1. 批准\n2. 拒绝\n请回复编号、选项文字或自定义内容");

  Tuning quick;
  quick.answer_wait = std::chrono::milliseconds(200);
  SetTuning(quick);
  auto late = host_.AskUser(base::Context::Background(), {Q("c", "anyone?")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "等待用户回复超时(200ms),请自行做合理假设继续");

  // Back to the long default wait, so that the cancellation ends the next question and not the 200
  // ms limit.
  SetTuning(Tuning{});
  std::thread ender([this] {
    // Four approvals and the timed-out question make five sends; the escalation is the sixth, at
    // index 5.
    WaitSent(6);
    cancel_();
  });
  // An escalation's context never ends; the daemon's end ends the question.
  auto d = host_.ApproveEscalation(base::Context::Background(), "write", "/x", "danger-full-access", "why");
  ender.join();
  EXPECT_FALSE(d.approved);
  EXPECT_EQ(Sent()[5], "❓ 🔒 工具 write 请求越权执行(模式 danger-full-access)\nwhy\n1. 批准\n2. 拒绝\n请回复编号、选项文字或自定义内容");
}

TEST_F(HostTest, NewSessionAsTheAnswer) {
  base::Result<tools::Answers> r;
  std::thread t([&] { r = host_.AskUser(base::Context::Background(), {Q("a", "go on?")}); });
  WaitSent(1);
  Answer("/new");
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "用户开启了新会话,当前任务取消");
}

TEST_F(HostTest, AMessageThatIsNoAnswerGoesOnAfterTheQuestion) {
  base::Result<tools::Answers> r;
  std::thread t([&] { r = host_.AskUser(base::Context::Background(), {Q("a", "which?")}); });
  WaitSent(1);
  // An image alone is no answer; once the question has ended it is a message of its own (here one
  // whose image cannot be received, which its sender is told).
  mux_.Push(Piece{"u", "img", "", {}, base::Json{{"item_list", {{{"type", 2}}}}}, {}, {}});
  Answer("this one");
  t.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["a"], "this one");
  WaitSent(2);
  EXPECT_EQ(Sent()[1], "⚠️ 没能接收你发来的图片,请重新发送");
  // The notice carries the image's own token, not the "ctx" of the text that answered.
  EXPECT_EQ(fake_.Log()["sends"][1]["context_token"], "img");
}

}  // namespace
}  // namespace vyx::weixin
