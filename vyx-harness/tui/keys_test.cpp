/*
 * Drives the chat's input handling with synthetic keys, pastes and mouse reports and checks the
 * resulting state: editor text, transcript blocks, status, scroll position and the returned quit
 * flag. Most events enter through HandleInput, as in the running chat, so dispatch order is tested
 * along with each action. Time comes from a replaceable clock that tests advance by hand, and a
 * running turn is imitated by setting the flag without starting a model run.
 */
#include "vyx-harness/tui/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyx-harness/agent/agent.h"
#include "vyx-harness/tui/forms.h"
#include "vyx-harness/tui/frame.h"
#include "vyx-harness/tui/testing_util.h"

namespace vyx::tui {
namespace {

using term::Key;

class KeysTest : public testing::ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    chat_.ed.prompt = "> ";
    saved_clock_ = now_func;
    // Captures the fixture, so TearDown must put the saved clock back before the fixture is gone.
    now_func = [this] { return now_; };
  }
  void TearDown() override {
    now_func = saved_clock_;
    ChatTest::TearDown();
  }

  bool Press(Key key, char32_t rune = 0) { return HandleInput(chat_, term::KeyEv{key, rune}); }
  bool Char(char32_t rune) { return Press(Key::kRune, rune); }
  void Type(std::string_view text) {
    // Converts byte by byte, so it suits ASCII text only; a multi-byte character would arrive as
    // several wrong runes.
    for (char c : text) Char(static_cast<char32_t>(c));
  }
  // Sets the line in one go instead of typing it, so a leading "!" stays in the text and does not
  // switch to command mode.
  bool Enter(std::string_view line) {
    chat_.ed.SetValue(line);
    return Press(Key::kEnter);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Block& b : chat_.blocks) out.push_back(b.text);
    return out;
  }
  const Block& Last() const { return chat_.blocks.back(); }

  // Starts away from Time{}, which InterruptKey reads as "no earlier Ctrl+C".
  Time now_ = Time{} + std::chrono::hours(1);
  std::function<Time()> saved_clock_;
};

TEST_F(KeysTest, BlankLinesAddNothing) {
  for (std::string_view line : {"", "   ", "\t "}) {
    EXPECT_FALSE(Enter(line));
    EXPECT_EQ(chat_.ed.Len(), 0);
  }
  EXPECT_TRUE(chat_.blocks.empty());
  EXPECT_TRUE(chat_.hist.Items().empty());
}

TEST_F(KeysTest, UnknownCommandsAndArgumentsThatNeedABlank) {
  // (A tab never reaches a submitted line through the editor, which turns it into a blank.)
  for (std::string_view line : {"/help me", "/model\tx", "/nope"}) {
    chat_.blocks.clear();
    // Calls Submit directly, since Enter would go through the editor and through hint completion.
    EXPECT_FALSE(Submit(chat_, std::string(line)));
    ASSERT_EQ(chat_.blocks.size(), 2u) << line;
    EXPECT_EQ(chat_.blocks[0].text, "> " + std::string(line));
    EXPECT_EQ(Last().kind, BlockKind::kError);
    EXPECT_EQ(Last().text, "未知指令 " + std::string(line) + "（/help 查看可用指令）");
  }
}

TEST_F(KeysTest, HintsCompleteOnEnterAndTabAndMoveWithArrows) {
  // "/" alone submits the first row of the table; "/cl" reaches "/new" through its alias.
  EXPECT_FALSE(Enter("/"));
  EXPECT_EQ(chat_.blocks[0].text, "> /help");
  EXPECT_TRUE(chat_.blocks[1].text.starts_with("/help   显示本帮助\n"));
  EXPECT_EQ(std::count(chat_.blocks[1].text.begin(), chat_.blocks[1].text.end(), '\n'), 13);
  EXPECT_FALSE(Enter("/cl"));
  // Starting a new session clears the transcript, echoed command included, so its notice is the
  // only block.
  EXPECT_EQ(Texts(), std::vector<std::string>{"已保存当前会话并开启新会话"});

  chat_.ed.SetValue("/");
  Press(Key::kUp);  // wraps to the last hint
  // Index 8 is the last of nine hints; one step down wraps to 0.
  EXPECT_EQ(chat_.hint_idx, 8);
  Press(Key::kDown);
  EXPECT_EQ(chat_.hint_idx, 0);
  Press(Key::kDown);
  Press(Key::kTab);
  EXPECT_EQ(chat_.ed.Value(), "/init");
  EXPECT_EQ(chat_.ed.Cursor(), 5);
  EXPECT_EQ(chat_.hint_idx, 0);
}

TEST_F(KeysTest, TabCyclesTheModesWithoutHints) {
  auto root = app_->Root();
  std::vector<std::pair<bool, bool>> seen;
  for (int i = 0; i < 3; ++i) {
    Press(Key::kTab);
    seen.emplace_back(root->InPlanMode(), root->ApproveEach());
  }
  // The pairs are plan mode and approve-each: plan, then approve-each, then neither, which is
  // where the cycle began.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}, {false, false}}));
  Press(Key::kF2);
  EXPECT_TRUE(root->InPlanMode());
  EXPECT_FALSE(Enter("/plan"));
  EXPECT_FALSE(root->InPlanMode());
  // The toggle adds no block of its own; only the echo is there.
  EXPECT_EQ(Texts(), std::vector<std::string>{"> /plan"});
}

TEST_F(KeysTest, IdleCtrlCQuitsOnlyWithinThreeSeconds) {
  EXPECT_FALSE(Press(Key::kCtrlC));
  EXPECT_EQ(chat_.status, "再按一次 Ctrl+C 退出");
  // Just past the window, so the second press arms again instead of quitting. The 2.9 s that
  // follow are measured from that press, not from the first.
  now_ += std::chrono::milliseconds(3100);
  EXPECT_FALSE(Press(Key::kCtrlC));
  now_ += std::chrono::milliseconds(2900);
  EXPECT_TRUE(Press(Key::kCtrlC));
}

TEST_F(KeysTest, CtrlDQuitsOnlyOnAnEmptyIdleLine) {
  chat_.ed.SetValue("x");
  EXPECT_FALSE(Press(Key::kCtrlD));
  chat_.ed.Reset();
  chat_.running = true;
  EXPECT_FALSE(Press(Key::kCtrlD));
  chat_.running = false;
  Char(U'!');
  EXPECT_TRUE(chat_.bang);
  // The editor is empty here, yet command mode alone is enough to stop Ctrl+D from quitting.
  EXPECT_FALSE(Press(Key::kCtrlD));
  Char(U'!');
  EXPECT_FALSE(chat_.bang);
  EXPECT_TRUE(Press(Key::kCtrlD));
}

TEST_F(KeysTest, AFormOrPopupTakesTheKeys) {
  auto req = std::make_shared<ToolApproveRequest>();
  req->name = "bash";
  req->args = "{}";
  HostRequest(chat_, req);
  ASSERT_TRUE(chat_.ask);
  EXPECT_FALSE(Press(Key::kCtrlC));
  EXPECT_FALSE(Press(Key::kCtrlC));
  EXPECT_FALSE(Press(Key::kCtrlD));
  // An empty status shows that Ctrl+C went to the form and did not arm the quit window.
  EXPECT_TRUE(chat_.status.empty());
  // A paste goes to the form, not to the input line; mouse events still act on the transcript.
  HandleInput(chat_, term::PasteEv{"pasted"});
  EXPECT_EQ(chat_.ed.Len(), 0);
  HandleInput(chat_, term::MouseEv{"wheel", 0, 1, 1});
  EXPECT_EQ(chat_.scroll_up, kWheelStep);
  Press(Key::kEsc);
  EXPECT_FALSE(chat_.ask);
  // Closing the form with Esc must still answer the request, here with a refusal.
  auto decision = req->resp.TryRecv();
  ASSERT_TRUE(decision);
  EXPECT_FALSE(decision->approved);
}

TEST_F(KeysTest, CommandModeAndHistory) {
  chat_.hist.Add("!ls");
  chat_.hist.Add("plain");
  Press(Key::kUp);
  Press(Key::kUp);
  // Outside command mode a recalled command keeps its "!", which Submit then recognises.
  EXPECT_EQ(chat_.ed.Value(), "!ls");
  chat_.ed.Reset();
  Char(U'!');
  EXPECT_EQ(chat_.ed.prompt, "! ");
  EXPECT_EQ(chat_.status, "命令模式：回车直接执行，再按 ! 退出");
  // The two steps above left the position at the oldest entry; this returns it to the end, so the
  // next Up gives "plain" again.
  chat_.hist.Start();
  Press(Key::kUp);
  EXPECT_EQ(chat_.ed.Value(), "plain");
  Press(Key::kUp);
  // The stored entry is "!ls"; command mode already supplies the "!", so it is dropped from the
  // text.
  EXPECT_EQ(chat_.ed.Value(), "ls");
  Press(Key::kDown);
  Press(Key::kDown);
  // The first Up kept the draft as a lone "!", which comes back stripped to nothing.
  EXPECT_EQ(chat_.ed.Value(), "");
  // Enter on an empty command line shows the usage and starts nothing; command mode stays.
  chat_.blocks.clear();
  Press(Key::kEnter);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"> !", "用法: !<命令>"}));
  EXPECT_TRUE(chat_.bang);
  EXPECT_FALSE(chat_.running);
}

TEST_F(KeysTest, PastesArriveAsOneLineAndAPastedBangEntersCommandMode) {
  HandleInput(chat_, term::PasteEv{"!pwd"});
  EXPECT_TRUE(chat_.bang);
  EXPECT_EQ(chat_.ed.Value(), "pwd");
  chat_.ed.Reset();
  // A lone "!" pasted into the empty line leaves the mode, just as the key would.
  HandleInput(chat_, term::PasteEv{"!"});
  EXPECT_FALSE(chat_.bang);
  chat_.ed.SetValue("x");
  // With "x" already on the line the "!" is ordinary text, and each line break becomes a blank.
  HandleInput(chat_, term::PasteEv{"!pwd\nline two\nthree"});
  EXPECT_FALSE(chat_.bang);
  EXPECT_EQ(chat_.ed.Value(), "x!pwd line two three");
}

TEST_F(KeysTest, EditingKeysResetTheHintButNamedKeysDoNot) {
  chat_.ed.SetValue("/");
  chat_.hint_idx = 2;
  // F1 and Insert have no editing action and carry no rune, so LineEditKey returns before its
  // reset.
  Press(Key::kF1);
  Press(Key::kInsert);
  EXPECT_EQ(chat_.hint_idx, 2);
  Type("n");
  EXPECT_EQ(chat_.hint_idx, 0);
  EXPECT_EQ(chat_.ed.Value(), "/n");
  chat_.ed.SetValue("one two three");
  Press(Key::kCtrlW);
  EXPECT_EQ(chat_.ed.Value(), "one two ");
  Press(Key::kCtrlA);
  // From the start, one word right lands after "one", so Ctrl+K removes " two ".
  Press(Key::kCtrlF);
  Press(Key::kCtrlK);
  EXPECT_EQ(chat_.ed.Value(), "one");
  Press(Key::kSpace, U' ');
  Press(Key::kCtrlB);
  // Ctrl+B has moved to the start of the line, so there is nothing before the cursor to remove.
  Press(Key::kCtrlU);
  EXPECT_EQ(chat_.ed.Value(), "one ");
}

TEST_F(KeysTest, PagesAndWheel) {
  chat_.height = 20;
  for (int i = 0; i < 2; ++i) Press(Key::kPgUp);
  // Height 20 makes a page 14 rows, so two pages give 28. The downward pages go 14, 0 and then
  // stay at 0.
  EXPECT_EQ(chat_.scroll_up, 28);
  Press(Key::kPgDn);
  Press(Key::kPgDn);
  Press(Key::kPgDn);
  EXPECT_EQ(chat_.scroll_up, 0);
  chat_.height = 7;
  Press(Key::kPgUp);
  // 7 - 6 would be 1, so the minimum page of 3 applies.
  EXPECT_EQ(chat_.scroll_up, 3);
  Press(Key::kEsc);
  EXPECT_EQ(chat_.scroll_up, 0);
  // Button 1 is wheel down, button 0 wheel up; scrolling down at the bottom stays at 0.
  HandleInput(chat_, term::MouseEv{"wheel", 1, 0, 0});
  EXPECT_EQ(chat_.scroll_up, 0);
  HandleInput(chat_, term::MouseEv{"wheel", 0, 0, 0});
  EXPECT_EQ(chat_.scroll_up, 3);
}

TEST_F(KeysTest, FoldToggleAndClicks) {
  Press(Key::kCtrlO);
  EXPECT_EQ(Texts(), std::vector<std::string>{"（暂无可展开的思考/工具块）"});
  chat_.blocks.clear();
  Block think;
  think.kind = BlockKind::kThink;
  think.text = "💭 思考 3 字（Ctrl+O 展开）";
  think.think = "abc";
  chat_.AddBlock(LineBlock(BlockKind::kText, "> user line"));
  chat_.AddBlock(think);
  // Ctrl+O finds the thinking block by searching from the newest block backwards.
  Press(Key::kCtrlO);
  EXPECT_TRUE(chat_.blocks[1].expanded);
  Press(Key::kCtrlO);
  EXPECT_FALSE(chat_.blocks[1].expanded);
  // A click (press and release on one row) on the thinking block's row unfolds it; on the user's
  // line it does nothing.
  HandleInput(chat_, term::MouseEv{"press", 0, 3, 1});
  HandleInput(chat_, term::MouseEv{"release", 0, 3, 1});
  EXPECT_TRUE(chat_.blocks[1].expanded);
  HandleInput(chat_, term::MouseEv{"press", 0, 3, 0});
  HandleInput(chat_, term::MouseEv{"release", 0, 3, 0});
  EXPECT_FALSE(chat_.blocks[0].expanded);
  EXPECT_TRUE(chat_.blocks[1].expanded);
  // Another button, and releases without a press, are ignored.
  HandleInput(chat_, term::MouseEv{"press", 2, 3, 1});
  // The press with button 2 started no drag, so this release finds none and changes nothing.
  HandleInput(chat_, term::MouseEv{"release", 0, 3, 1});
  EXPECT_TRUE(chat_.blocks[1].expanded);
}

TEST_F(KeysTest, ADragCopiesTheVisibleLinesItCovers) {
  chat_.width = 40;
  chat_.height = 8;  // five transcript rows
  for (int i = 0; i < 10; ++i) chat_.AddBlock(LineBlock(BlockKind::kText, "line " + std::to_string(i)));
  HandleInput(chat_, term::MouseEv{"press", 0, 0, 3});
  HandleInput(chat_, term::MouseEv{"motion", 0, 0, 12});  // below the transcript rows
  EXPECT_TRUE(chat_.dragging);
  // The drag starts on row 3 and ends on row 12, but the transcript has rows 0 to 4, so only rows
  // 3 and 4 are copied.
  HandleInput(chat_, term::MouseEv{"release", 0, 0, 12});
  EXPECT_FALSE(chat_.dragging);
  EXPECT_EQ(chat_.status, "已复制 2 行");
}

TEST_F(KeysTest, SteeringWhileRunning) {
  chat_.running = true;
  // A text for the running turn waits below the stream: the transcript shows it where it is
  // taken in.
  size_t shown = chat_.blocks.size();
  EXPECT_FALSE(Enter("more please"));
  EXPECT_FALSE(Enter("and this"));
  // Steering text is not echoed on submission, so the block count stays the same.
  EXPECT_EQ(chat_.blocks.size(), shown);
  EXPECT_EQ(chat_.queued, (std::vector<std::string>{"more please", "and this"}));
  // Ctrl+C takes both back and cancels the run; the interface stays.
  bool cancelled = false;
  chat_.cancel = [&] { cancelled = true; };
  EXPECT_FALSE(Press(Key::kCtrlC));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Last().text, "· 已丢弃 2 条排队消息");
  EXPECT_TRUE(chat_.queued.empty());
  EXPECT_TRUE(app_->Root()->DrainSteer().empty());
  // Ctrl+C during a run does not count as the first of two quitting presses.
  EXPECT_EQ(chat_.quit_at, Time{});
  // Commands that need an idle interface refuse.
  for (auto [line, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"/init", "/init"}, {"/compact", "压缩"}, {"/new", "开新会话"}, {"/model", "切换模型"},
           {"/model p/m", "切换模型"}, {"/resume 1", "恢复会话"}, {"!ls", "执行命令"}}) {
    // The cancel above only signalled; the running flag is still set, so each command meets a busy
    // chat.
    EXPECT_FALSE(Enter(line));
    EXPECT_EQ(Last().text, "当前有任务在执行，等空闲后再" + refusal) << line;
  }
  // A refused "/model" must not have opened its popup.
  EXPECT_FALSE(chat_.pop);
  // "/exit" quits also during a run.
  EXPECT_TRUE(Enter("/quit"));
}

TEST_F(KeysTest, ResumeArguments) {
  for (std::string_view line : {"/resume 0", "/resume -2", "/resume x", "/resume 1x"}) {
    Enter(line);
    EXPECT_EQ(Last().text, "用法: /resume N（N 为列表序号）") << line;
  }
  Enter("/resume +3");
  // "+3" is accepted as the number 3, so it fails on the range, not on the syntax.
  EXPECT_EQ(Last().text, "序号超出范围（共 0 条会话）");
  Enter("/goal");
  EXPECT_EQ(Last().text, "（当前无 goal）");
}

}  // namespace
}  // namespace vyx::tui
