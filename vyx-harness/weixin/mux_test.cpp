// The user mux with real agents: the fake model provider behind them, the fake bot service taking
// their replies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "testing/fakes/fake_provider.h"
#include "testing/fakes/fake_weixin.h"
#include "testing/files.h"
#include "vyx-harness/weixin/routing.h"

namespace vyx::weixin {
namespace {

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Ok());
    ASSERT_TRUE(wx_.Ok()) << wx_.StartError();
    wx_.ValidTokens({"T"});
    setenv("VYX_HOME", (dir_.path() + "/home").c_str(), 1);
    Tuning t;
    t.batch_window = std::chrono::milliseconds(400);
    t.turn_limit = std::chrono::milliseconds(1500);
    SetTuning(t);
    auto settings = std::make_shared<config::Settings>();
    settings->policy = "write-workspace|read-workspace";
    settings->plugins = std::vector<config::Plugin>{};
    agent::Options opts;
    opts.workspace = dir_.path() + "/ws";
    opts.client = llm::NewClient("fake", provider_.BaseUrl(), "k", "fake-model");
    opts.settings = settings;
    pool_ = std::make_unique<AgentPool>(opts, bot_, ctx_);
    mux_ = std::make_unique<UserMux>(ctx_, bot_, pool_.get(), opts.workspace, std::make_shared<Ledger>(State{}));
    pool_->SetMux(mux_.get());
  }
  void TearDown() override {
    cancel_();
    pool_->StopAll();
    mux_->Wait();
    pool_->CloseAll();
    SetTuning(Tuning{});
    unsetenv("VYX_HOME");
  }

  void Send(const std::string& text, const std::string& token) {
    mux_->Push(Piece{"u", token, text, {}, std::nullopt, {}, {}});
  }
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    nlohmann::json log = wx_.Log();
    for (const auto& m : log["sends"]) out.push_back(m["item_list"][0]["text_item"]["text"]);
    return out;
  }
  void WaitReplies(size_t n) {
    for (int i = 0; i < 1000 && Replies().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(Replies().size(), n);
  }
  // The user texts of each chat request.
  std::vector<std::vector<std::string>> Chats() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : provider_.Requests()) {
      if (!r["body"].is_object() || !r["body"].contains("messages")) continue;
      std::vector<std::string> users;
      for (const auto& m : r["body"]["messages"]) {
        if (m["role"] == "user" && m["content"].is_string()) users.push_back(m["content"]);
      }
      out.push_back(users);
    }
    return out;
  }

  testutil::TempDir dir_{"weixin"};
  fakes::FakeProvider provider_;
  fakes::FakeWeixin wx_;
  std::shared_ptr<Client> bot_ = std::make_shared<Client>(Endpoint{"T", wx_.BaseUrl()});
  std::pair<base::Context, base::CancelFunc> made_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = made_.first;
  base::CancelFunc cancel_ = made_.second;
  std::unique_ptr<AgentPool> pool_;
  std::unique_ptr<UserMux> mux_;
};

TEST_F(MuxTest, CloseTextsBatchAndAPauseEndsTheBatch) {
  provider_.Script({{{"content", "first"}}, {{"content", "second"}}});
  for (const char* t : {"a", "b", "c"}) {
    Send(t, std::string("C") + t);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  WaitReplies(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Send("d", "Cd");
  WaitReplies(2);
  EXPECT_EQ(Replies(), (std::vector<std::string>{"first", "second"}));
  auto chats = Chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0], std::vector<std::string>{"a\nb\nc"});
  EXPECT_EQ(chats[1], (std::vector<std::string>{"a\nb\nc", "d"}));
  EXPECT_EQ(wx_.Log()["sends"][0]["context_token"], "Cc");
}

TEST_F(MuxTest, NewAloneAndATurnOverItsLimitStartAfresh) {
  provider_.Script({{{"content", "one"}}, {{"content", "slow"}, {"hang", true}}, {{"content", "fresh"}}});
  Send("hello", "C1");
  WaitReplies(1);
  Send("/new", "C2");
  WaitReplies(2);
  Send("long job", "C3");
  WaitReplies(3);
  Send("again", "C4");
  WaitReplies(4);
  EXPECT_EQ(Replies(), (std::vector<std::string>{"one", "🆕 已开启新会话", "⚠️ AI 服务暂时不可用,请稍后再试", "fresh"}));
  auto chats = Chats();
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[1], std::vector<std::string>{"long job"});  // after /new: a fresh agent
  EXPECT_EQ(chats[2], std::vector<std::string>{"again"});     // after the failed turn: another
}

TEST_F(MuxTest, WhileAQuestionWaitsNoMessageOvertakesAnother) {
  provider_.Script({{{"content", "all"}}});
  // A question that nothing answers: its queue fills, and what finds it full is told so.
  (void)mux_->BeginAsk("u");
  std::vector<std::string> waited;
  for (int i = 1; i <= 70; ++i) {
    Send(fmt::format("m{}", i), fmt::format("C{}", i));
    if (i <= 64) waited.push_back(fmt::format("m{}", i));
  }
  mux_->EndAsk("u", {});
  WaitReplies(7);
  auto replies = Replies();
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "⚠️ 消息太多,这一条没有处理,请稍后重新发送"), 6);
  EXPECT_EQ(replies.back(), "all");
  auto chats = Chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0], std::vector<std::string>{base::Join(waited, "\n")});
}

}  // namespace
}  // namespace vyx::weixin
