/*
 * Drives the loop's handlers straight from the test's own task, without Run or its event loop.
 * Tests either start a real run against a scripted provider and pump its messages until it is
 * over, or set the running flag by hand and call a finishing function as if a run had just
 * reported. What they check is mostly the transcript: which blocks appear, in what order and with
 * what text. The flag matters throughout, because the finishing functions for streams and "!"
 * commands do nothing unless it is set.
 */
#include "vyx-harness/tui/loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/tui/forms.h"
#include "vyx-harness/tui/testing_util.h"

namespace vyx::tui {
namespace {

using base::Json;

class LoopTest : public testing::ChatTest {
 protected:
  // The test's event loop: applies messages until no run is active.
  void Settle() {
    // Bounds the whole wait, so a run that never reports fails the receive instead of hanging the
    // test.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    // Handling a run's last message may start a follow-up run from queued texts, which sets the
    // flag again, so this also waits for such follow-ups.
    while (chat_.running) {
      auto m = chat_.events->Recv(ctx);
      ASSERT_TRUE(m) << m.error().Message();
      HandleMsg(chat_, std::move(*m));
    }
    cancel();
  }
  // Tool groups show up here as empty strings: PushToolEvent keeps their lines in tool_evs, not in
  // text.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Block& b : chat_.blocks) out.push_back(b.text);
    return out;
  }
  // The bodies of the chat completion requests only, so the size counts model calls whatever else
  // was requested.
  std::vector<Json> Chats() {
    std::vector<Json> out;
    for (const Json& r : fake_.Requests()) {
      if (r["path"].get<std::string>().ends_with("/chat/completions")) out.push_back(r["body"]);
    }
    return out;
  }
};

TEST_F(LoopTest, ARunStreamsIntoTheTranscriptAndIsSaved) {
  fake_.Script(Json::array({Json{{"reasoning", "think"}, {"content", "the answer"}, {"chunks", 3}}}));
  // The hooks fill the hub on the run's task; FinishStream later seals that text into the blocks
  // checked below.
  app_->Root()->SetStreamHooks([this](const std::string& t) { chat_.hub.Content(t); },
                               [this](const std::string& t) { chat_.hub.Reasoning(t); });
  StartRun(chat_, "question");
  EXPECT_TRUE(chat_.running);
  // Launch sets the flag before its thread starts, so this second call returns at once; the single
  // chat request below confirms it.
  StartRun(chat_, "ignored while running");
  Settle();
  ASSERT_EQ(chat_.blocks.size(), 3u) << ::testing::PrintToString(Texts());
  EXPECT_EQ(chat_.blocks[0].kind, BlockKind::kThink);
  EXPECT_EQ(chat_.blocks[0].think, "think");
  EXPECT_EQ(chat_.blocks[1].text, "the answer");
  EXPECT_EQ(chat_.blocks[2].kind, BlockKind::kInfo);  // the blank line after a reply
  EXPECT_EQ(chat_.blocks[2].text, "");
  EXPECT_EQ(Chats().size(), 1u);
  // The save happens in HandleMsg after FinishStream, still within the same message, so it is done
  // when Settle returns.
  EXPECT_EQ(app_->harness().Store()->ListSessions(0).size(), 1u);
}

TEST_F(LoopTest, QueuedSteeringBecomesTheNextRunOrIsDiscarded) {
  // Stands in for an active run: with the flag unset, EndRun returns false and FinishStream would
  // leave the queued texts alone.
  chat_.running = true;
  app_->Root()->Steer("first");
  app_->Root()->Steer("second");
  FinishStream(chat_, std::nullopt);
  // ShowTyped adds one block per text and the note follows, so the last three blocks are ">
  // first", "> second" and the note.
  EXPECT_EQ(chat_.blocks.back().text, "· 排队消息转入新一轮");
  EXPECT_EQ(chat_.blocks[chat_.blocks.size() - 3].text, "> first");
  EXPECT_EQ(chat_.blocks[chat_.blocks.size() - 2].text, "> second");
  Settle();
  auto chats = Chats();
  ASSERT_EQ(chats.size(), 1u);
  // Both texts travel as one user message, joined by a blank line, hence one request rather than
  // two.
  EXPECT_EQ(chats[0]["messages"].back()["content"], "first\n\nsecond");

  chat_.running = true;
  app_->Root()->Steer("a");
  app_->Root()->Steer("b");
  FinishStream(chat_, base::Error::Canceled());
  EXPECT_EQ(Texts().back(), "· 已丢弃 2 条排队消息（回合被中断）");
  EXPECT_EQ(Texts()[Texts().size() - 2], "(已中断)");
  EXPECT_FALSE(chat_.running);
  // A result that comes when nothing runs changes nothing.
  size_t n = chat_.blocks.size();
  // Both calls stop at EndRun, before they seal the hub or drain queued texts.
  FinishStream(chat_, base::Error("late"));
  FinishBang(chat_, "late", "");
  EXPECT_EQ(chat_.blocks.size(), n);
}

TEST_F(LoopTest, AFailedRunShowsItsError) {
  chat_.running = true;
  FinishStream(chat_, base::Error("boom"));
  EXPECT_EQ(chat_.blocks.back().kind, BlockKind::kError);
  EXPECT_EQ(chat_.blocks.back().text, "错误: boom");
}

TEST_F(LoopTest, BangCommands) {
  ExecBang(chat_, "");
  EXPECT_EQ(Texts(), std::vector<std::string>{"用法: !<命令>"});
  EXPECT_FALSE(chat_.running);
  ExecBang(chat_, "pwd");
  Settle();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"用法: !<命令>", ws_.path(), ""}));
  chat_.blocks.clear();
  ExecBang(chat_, "true");
  Settle();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"（无输出）", ""}));
  chat_.blocks.clear();
  ExecBang(chat_, "echo out; exit 3");
  Settle();
  // A non-zero exit is not an error here: the code is appended to the output on a line of its own,
  // and the block stays plain text.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"out\n[exit code: 3]", ""}));
  chat_.blocks.clear();
  chat_.running = true;
  FinishBang(chat_, "ignored", "bash: context canceled");
  // The call above cleared the flag, so it must be set again or the second result would be
  // dropped.
  chat_.running = true;
  FinishBang(chat_, "ignored", "command timed out");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"(已中断)", "错误: command timed out"}));
}

TEST_F(LoopTest, ToolGroups) {
  ApplyEvent(chat_, "result", "orphan");
  ASSERT_EQ(chat_.blocks.size(), 1u);
  // A result without an open group still opens one, but only "[tool] " lines raise the count.
  EXPECT_EQ(chat_.blocks[0].tool_n, 0);
  chat_.blocks.clear();
  ApplyEvent(chat_, "tool", "read a");
  ApplyEvent(chat_, "result", "ok");
  ApplyEvent(chat_, "tool", "read b");
  ASSERT_EQ(chat_.blocks.size(), 1u);
  EXPECT_EQ(chat_.blocks[0].tool_n, 2);
  EXPECT_EQ(chat_.blocks[0].tool_evs, (std::vector<std::string>{"[tool] read a", "[->]  ok", "[tool] read b"}));
  // Reasoning sealed before the next call ends the group.
  chat_.hub.Reasoning("hmm");
  // Without a mark everything in the hub is sealed first; the last block is then the reasoning, so
  // the call opens a new group.
  ApplyEvent(chat_, "tool", "grep");
  ASSERT_EQ(chat_.blocks.size(), 3u);
  EXPECT_TRUE(chat_.blocks[0].tool_done);
  EXPECT_EQ(chat_.blocks[1].kind, BlockKind::kThink);
  EXPECT_EQ(chat_.blocks[2].tool_n, 1);
}

TEST_F(LoopTest, AToolEventTakenLateSealsOnlyTheTextBeforeTheCall) {
  // The run's task marks the hub at the call; the next step streams before the loop takes the event.
  chat_.hub.Content("goal set");
  uint64_t mark = chat_.hub.Mark();
  chat_.hub.Content("ok");
  // Sealing stops at the mark. Sealing everything would put "ok" above the call, although it
  // streamed after it.
  ApplyEvent(chat_, "tool", "create_goal", mark);
  ASSERT_EQ(chat_.blocks.size(), 2u);
  EXPECT_EQ(chat_.blocks[0].text, "goal set");
  EXPECT_EQ(chat_.blocks[1].tool_evs, (std::vector<std::string>{"[tool] create_goal"}));
  auto live = chat_.hub.SegViews();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].text, "ok");
}

TEST_F(LoopTest, EventsAndNotices) {
  ApplyEvent(chat_, "todos", R"([{"content":"one","status":"pending"},{"content":"two","status":"completed"}])");
  ASSERT_EQ(chat_.todos.size(), 2u);
  ApplyEvent(chat_, "todos", "not json");
  // One bad item rejects the whole list: the new list is built aside and replaces the old one only
  // when every item parses.
  ApplyEvent(chat_, "todos", R"([{"content":1}])");
  EXPECT_EQ(chat_.todos.size(), 2u);
  ApplyEvent(chat_, "goal", "ship it");
  EXPECT_EQ(chat_.goal_text, "ship it");
  ApplyEvent(chat_, "notice", "n1");
  ApplyEvent(chat_, "compact", "c1");
  // A kind with no branch in ApplyEvent only repaints and adds no block.
  ApplyEvent(chat_, "plan", "true");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"[info] n1", "已自动压缩会话: c1"}));

  // A notice while running is only shown; while idle it starts a run.
  chat_.blocks.clear();
  chat_.running = true;
  HandleMsg(chat_, NoticeMsg{"\n  job 1 done  \nmore"});
  EXPECT_EQ(Texts(), std::vector<std::string>{"[notice] job 1 done"});
  chat_.running = false;
  HandleMsg(chat_, NoticeMsg{"job 2 done"});
  EXPECT_TRUE(chat_.running);
  Settle();
  // The run is given the fixed notice task, not the notice's own text.
  EXPECT_NE(Chats().back()["messages"].back()["content"].get<std::string>().find("background work settled"),
            std::string::npos);

  // The handler shows any version it is given; the comparison with the running version is made
  // earlier, in ProbeUpdate.
  HandleMsg(chat_, UpdateMsg{"9.9.9"});
  EXPECT_EQ(Texts().back(), "✨ 有新版本 9.9.9：退出后运行 vyxh update 更新");
}

TEST_F(LoopTest, ReplayRebuildsTheTranscript) {
  auto msg = [](std::string role, std::string content, std::string reasoning = "") {
    llm::Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    m.reasoning = std::move(reasoning);
    return m;
  };
  llm::Message user = msg("user", "hi");
  llm::Message notice = msg("user", "[system notice] hidden");
  llm::Message empty = msg("user", "");
  llm::Message asst = msg("assistant", "calling", "思考一下");
  asst.tool_calls.push_back({"c1", "function", {"read", R"({"file_path": "a.txt"})"}});
  llm::Message tool = msg("tool", "\nline one\nline two");
  llm::Message final_ = msg("assistant", "done");
  store::LoadedSession restored;
  restored.messages = {user, notice, empty, asst, tool, final_};
  app_->Restore(restored);
  // Leftovers of the previous session, which the reset must clear.
  chat_.todos.push_back({"x", "pending"});
  chat_.goal_text = "g";
  ResetForReplay(chat_, "已恢复会话: hi");
  EXPECT_TRUE(chat_.todos.empty());
  EXPECT_TRUE(chat_.goal_text.empty());
  // Six blocks: header, user text, reasoning, "calling", one group holding both the call and its
  // result, and "done". The system notice and the empty user message are skipped.
  ASSERT_EQ(chat_.blocks.size(), 6u) << ::testing::PrintToString(Texts());
  EXPECT_EQ(chat_.blocks[0].text, "已恢复会话: hi");
  EXPECT_EQ(chat_.blocks[1].text, "> hi");
  // Counts characters, not bytes: the four characters take twelve bytes in UTF-8.
  EXPECT_EQ(chat_.blocks[2].text, "💭 思考 4 字（Ctrl+O 展开）");
  EXPECT_EQ(chat_.blocks[3].text, "calling");
  EXPECT_EQ(chat_.blocks[4].tool_evs,
            (std::vector<std::string>{R"([tool] read {"file_path": "a.txt"})", "[->]  line one"}));
  EXPECT_TRUE(chat_.blocks[4].tool_done);
  EXPECT_EQ(chat_.blocks[5].text, "done");
}

TEST_F(LoopTest, MousePreference) {
  EXPECT_TRUE(ResolveMouseOn());
  ASSERT_TRUE(config::LoadFileForUpdate());
  auto settings = *config::LoadFileForUpdate();
  settings.mouse = false;
  ASSERT_TRUE(settings.Save());
  EXPECT_FALSE(ResolveMouseOn());
  // The saved setting stays false during these cases, so each true can only come from the
  // variable.
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {"0", false}, {"FaLsE", false}, {" no ", false}, {"OFF", false}, {"1", true}, {"on", true}, {"bogus", true},
           {"", false}}) {
    ::setenv("VYX_MOUSE", value, 1);
    EXPECT_EQ(ResolveMouseOn(), on) << value;  // empty: the settings' false
  }
  ::unsetenv("VYX_MOUSE");
}

TEST_F(LoopTest, CompactionRunsAsARun) {
  chat_.running = false;
  // Unlike the other finishing paths, this branch ignores what EndRun returns, so the outcome is
  // shown even with no run active.
  HandleMsg(chat_, CompactDoneMsg{"", "nothing"});
  EXPECT_EQ(Texts().back(), "压缩失败: nothing");
  HandleMsg(chat_, CompactDoneMsg{"\n\nsummary line\nrest", ""});
  EXPECT_EQ(Texts().back(), "已压缩会话: summary line");
}

TEST_F(LoopTest, FinishRunWaitsForTheCancelledRun) {
  fake_.Script(Json::array({Json{{"content", "partial"}, {"hang", true}}}));
  StartRun(chat_, "slow");
  // The run is under way once the provider has its request.
  for (int i = 0; i < 500 && Chats().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Same order as in Run: once the queue is closed, posts fail at once, so the run's task cannot
  // block on it and gets to close run_done.
  CloseHost(chat_);
  EXPECT_TRUE(FinishRun(chat_));  // true only when the run ended within its wait
  EXPECT_TRUE(chat_.run_done->Closed());
}

}  // namespace
}  // namespace vyx::tui
