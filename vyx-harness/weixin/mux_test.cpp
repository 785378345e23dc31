// The user mux with real agents: the fake model provider behind them, the fake bot service taking
// their replies.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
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
    t.send_retry = std::chrono::milliseconds(100);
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

  void Send(const std::string& text, const std::string& token) { mux_->Push(Made(text, token)); }
  static Piece Made(const std::string& text, const std::string& token) {
    return Piece{"u", token, text, {}, std::nullopt, {}, {}};
  }
  // The tries of sends whose text holds `text`.
  size_t Tries(const std::string& text) {
    size_t n = 0;
    const nlohmann::json log = wx_.Log();
    for (const auto& r : log["requests"]) {
      if (r["path"] == "/ilink/bot/sendmessage" && r["raw_body"].get<std::string>().find(text) != std::string::npos) ++n;
    }
    return n;
  }
  template <typename Pred>
  void WaitUntil(Pred done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(done());
  }
  // Threads of this process.
  static size_t Threads() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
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
  // Texts 250 ms apart must fall in one window: on two loaded cores a sleep of 250 ms and the
  // piece's delivery took longer than the 400 ms the other tests use.
  Tuning t = CurrentTuning();
  t.batch_window = std::chrono::milliseconds(2000);
  SetTuning(t);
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
  // What the question passed over (an image while it waited) goes on ahead of what came after it:
  // m64 no longer finds room.
  std::vector<std::string> waited = {"passed over"};
  for (int i = 1; i <= 70; ++i) {
    Send(fmt::format("m{}", i), fmt::format("C{}", i));
    if (i <= 63) waited.push_back(fmt::format("m{}", i));
  }
  std::vector<Piece> passed;
  passed.push_back(Made("passed over", "C0"));
  mux_->EndAsk("u", std::move(passed));
  WaitReplies(8);
  auto replies = Replies();
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "⚠️ 消息太多,这一条没有处理,请稍后重新发送"), 7);
  EXPECT_EQ(replies.back(), "all");
  auto chats = Chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0], std::vector<std::string>{base::Join(waited, "\n")});
}

TEST_F(MuxTest, AReplyThatKeepsFailingHoldsNotItsSendersNextMessages) {
  provider_.Script({{{"content", "一"}}, {{"content", "二"}}});
  // Every send for the first message fails, its reply and the notice that it was lost.
  wx_.Fail({{"path", "/ilink/bot/sendmessage"}, {"status", 502}, {"body", "bad gateway"}, {"count", -1},
            {"match", "\"C1\""}});
  Send("first", "C1");
  WaitUntil([&] { return Tries("\"C1\"") >= 5; });  // its four tries and the notice's first
  Send("second", "C2");
  WaitReplies(1);
  EXPECT_EQ(Replies(), std::vector<std::string>{"二"});
  // Once the service takes it, the sender learns that the first reply was lost.
  wx_.Fail({{"path", "/ilink/bot/sendmessage"}, {"count", 0}, {"match", "\"C1\""}});
  WaitReplies(2);
  EXPECT_EQ(Replies(), (std::vector<std::string>{"二", "⚠️ 刚才的回复没能发出(已重试多次),请重新发送你的消息"}));
}

TEST_F(MuxTest, WhatAnEarlierRunLeftUnsentWaitsForAFewTasksAndBacksOffTogether) {
  // Forty promises of a run that was killed, and a service that refuses every send for now.
  State state;
  for (int i = 0; i < 40; ++i) {
    Outgoing out = Message(fmt::format("u{}", i), fmt::format("C{}", i), fmt::format("答复{}", i));
    out.message_ids = {fmt::format("m{}", i)};
    state.outbox.push_back(out);
  }
  ASSERT_TRUE(SaveState(state));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto ledger = std::make_shared<Ledger>(LoadState());
  agent::Options opts;
  AgentPool pool(opts, bot_, ctx);
  wx_.Fail("/ilink/bot/sendmessage", 502, "bad gateway", -1);
  const size_t before = Threads();
  {
    UserMux mux(ctx, bot_, &pool, dir_.path() + "/ws", ledger);
    pool.SetMux(&mux);
    mux.ResendUnsent();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The courier's tasks, and the HTTP client's name lookups, which each take one for a moment.
    EXPECT_LE(Threads(), before + kCourierTasks + 4);
    // Not every message tried on its own: after the first failures, one try at a time.
    EXPECT_LT(Tries("答复"), 40u);
    cancel();
  }
  EXPECT_EQ(LoadState().outbox.size(), 40u);  // kept for the next start
}

TEST_F(MuxTest, ATooBusyNoticeLeftByAKillIsSentAsItself) {
  const std::string busy = "⚠️ 消息太多,这一条没有处理,请稍后重新发送";
  // A question fills its queue: the 65th message is refused as too busy, and the notice cannot go.
  wx_.Fail({{"path", "/ilink/bot/sendmessage"}, {"status", 502}, {"body", "bad gateway"}, {"count", -1},
            {"match", "消息太多"}});
  (void)mux_->BeginAsk("u");
  for (int i = 1; i <= 65; ++i) Send(fmt::format("m{}", i), fmt::format("C{}", i));
  WaitUntil([&] { return Tries("消息太多") >= 1; });
  // Stopped before it went: it waits in the outbox.
  cancel_();
  pool_->StopAll();
  mux_->Wait();
  pool_->CloseAll();
  State left = LoadState();
  ASSERT_EQ(left.outbox.size(), 1u);
  EXPECT_EQ(left.outbox[0].text, busy);
  // The next start sends it as it is once the service takes it, never the lost reply's notice.
  wx_.Fail({{"path", "/ilink/bot/sendmessage"}, {"status", 502}, {"body", "bad gateway"}, {"count", 5},
            {"match", "消息太多"}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  agent::Options opts;
  AgentPool pool(opts, bot_, ctx);
  UserMux mux(ctx, bot_, &pool, dir_.path() + "/ws", std::make_shared<Ledger>(left));
  pool.SetMux(&mux);
  mux.ResendUnsent();
  WaitReplies(1);
  cancel();
  mux.Wait();
  EXPECT_EQ(Replies(), std::vector<std::string>{busy});
}

}  // namespace
}  // namespace vyx::weixin
