/*
 * Checks the frame builder and its helpers on Chat objects filled by hand, without a second thread
 * and without setting an App or a screen. Many tests compare exact strings, style codes included,
 * so a change of wording, spacing or colour shows up here. Several change one Chat step by step
 * and build it again, which means later checks depend on the state earlier ones left behind. Tests
 * that depend on time hold a ClockScope, which swaps the shared now_func and lets them move time
 * by hand.
 */
#include "vyx-harness/tui/frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vyx-harness/term/width.h"
#include "vyx-harness/tui/display.h"

namespace vyx::tui {
namespace {

using namespace std::chrono_literals;

// The codes Dim puts around a text; the expected rows spell them out to prove that no other style
// is mixed in.
const std::string kDim = "\x1b[2m", kReset = "\x1b[0m";

Block B(BlockKind kind, std::string text) {
  Block b;
  b.kind = kind;
  b.text = std::move(text);
  return b;
}

// tool_n is derived from the lines that start with "[tool] ", so a result line such as "  ok" adds
// no call.
Block Tool(std::vector<std::string> evs, bool done, bool expanded = false) {
  Block b;
  b.kind = BlockKind::kTool;
  b.tool_evs = std::move(evs);
  for (const auto& e : b.tool_evs) b.tool_n += e.starts_with("[tool] ") ? 1 : 0;
  b.tool_done = done;
  b.expanded = expanded;
  return b;
}

// Replaces the package clock for one test.
struct ClockScope {
  // Starts well after zero, so that the first unforced Paint of a new chat does not count as too
  // early.
  Time now = Time{} + 10000s;
  ClockScope() {
    // The lambda holds this, so the object must stay in place while the clock is in use; tests
    // move time by changing now.
    now_func = [this] { return now; };
  }
  ~ClockScope() {
    // Puts back the steady clock and not whatever was set before, so two scopes must not be
    // nested.
    now_func = [] { return std::chrono::steady_clock::now(); };
  }
};

// Applies FitLine first, as Paint does, and so checks what would reach the screen instead of the
// raw frame.
void ExpectFits(const FrameOut& f, int width) {
  for (const auto& line : f.lines) EXPECT_LE(term::StringWidth(FitLine(line, width)), width) << line;
}

TEST(FrameTest, FmtDurAndFmtTok) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } durs[] = {{0ns, "0.0s"}, {59900ms, "59.9s"}, {61s, "1m01s"}, {3599s, "59m59s"},
              {3600s, "1h00m"}, {5400s, "1h30m"}, {90061s, "25h01m"}};
  // The table sits on the limits between the forms: 59.9 s is still in seconds, 3599 s is the last
  // value in minutes and 3600 s the first in hours.
  for (const auto& c : durs) EXPECT_EQ(FmtDur(c.d), c.want) << c.d.count();
  struct {
    int64_t n;
    const char* want;
  } toks[] = {{0, "0"}, {999, "999"}, {1000, "1K"}, {1499, "1K"}, {1500, "2K"},
              {999999, "1000K"}, {1000000, "1.0M"}, {2340000, "2.3M"}};
  for (const auto& c : toks) EXPECT_EQ(FmtTok(c.n), c.want) << c.n;
}

TEST(FrameTest, RenderBlockByKind) {
  EXPECT_EQ(RenderBlock(B(BlockKind::kText, "> hi\n\n")), "> hi");
  EXPECT_EQ(RenderBlock(B(BlockKind::kInfo, "")), "");
  EXPECT_EQ(RenderBlock(B(BlockKind::kInfo, "note")), kDim + "note" + kReset);
  EXPECT_EQ(RenderBlock(B(BlockKind::kError, "bad")), "\x1b[31mbad" + kReset);
  Block think = B(BlockKind::kThink, "💭 思考 2s，3 字（Ctrl+O 展开）");
  think.think = "abc";
  // Folded, the reasoning itself must not appear, only its header.
  EXPECT_EQ(RenderBlock(think), kDim + think.text + kReset);
  think.expanded = true;
  EXPECT_EQ(RenderBlock(think), kDim + think.text + "\nabc" + kReset);
  // While the tool runs only the latest event line is shown, here the result and not the call.
  EXPECT_EQ(RenderBlock(Tool({"[tool] read a", "  ok"}, false)), kDim + "  ok" + kReset);
  EXPECT_EQ(RenderBlock(Tool({"[tool] read a", "  ok", "[tool] ls"}, true)),
            kDim + "🔧 共调用 2 次工具（点击/Ctrl+O 展开）" + kReset);
  EXPECT_EQ(RenderBlock(Tool({"[tool] read a", "  ok"}, true, true)), kDim + "[tool] read a\n  ok" + kReset);
  // A tool block without events still carries the style codes, unlike the empty note above, which
  // is fully empty.
  EXPECT_EQ(RenderBlock(Tool({}, false)), kDim + kReset);
}

TEST(FrameTest, ForeignTextIsNeutralised) {
  // Mixes a conceal style, a carriage return, a tab and a clipboard sequence with ordinary text.
  std::string reply = "a\x1b[8mhidden\r\tb\x1b]52;c;aGk=\x07!";
  std::string out = RenderBlock(B(BlockKind::kText, reply));
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\t'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  // Only the sequences go; the words between them must survive.
  EXPECT_NE(out.find("hidden"), std::string::npos);
  // The tab becomes spaces, since a raw tab would make the width of the row depend on its
  // position.
  EXPECT_NE(out.find("    b"), std::string::npos);
  // The same in a tool line, a live segment and a to-do item: only our own styles remain.
  std::string tool = RenderBlock(Tool({"[tool] " + reply}, false));
  // Cuts off the leading dim code and the final reset. If the rest equals the fully stripped text,
  // no other escape sequence was inside.
  EXPECT_EQ(term::StripANSI(tool), tool.substr(kDim.size(), tool.size() - kDim.size() - kReset.size()));
  for (const auto& line : SegLines(SegView{false, reply, 10, 0, true}, 78)) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
}

// Compares a whole frame row by row: six transcript rows, the two-row to-do panel, then status,
// input and statistics.
TEST(FrameTest, GoldenFrameAt80x24) {
  ClockScope clock;
  Chat chat;
  chat.width = 80;
  chat.height = 24;
  chat.ed.prompt = "> ";
  chat.AddBlock(B(BlockKind::kInfo, "banner"));
  chat.AddBlock(B(BlockKind::kInfo, ""));
  // The last two bytes are a combining accent that takes no column of its own, next to wide
  // characters and emoji, so byte length and display width differ strongly.
  chat.AddBlock(B(BlockKind::kText, "> 你好 ✅🚀 e\xcc\x81"));
  chat.AddBlock(Tool({"[tool] read a.txt", "  ok"}, true));
  chat.AddBlock(B(BlockKind::kError, "错误"));
  chat.running = true;
  chat.hub.Reasoning("first line\nthe last line");
  chat.todos = {{"写代码", "completed"}, {"测试", "in_progress"}};
  chat.goal_text = "ship it";
  AgentView agent;
  agent.model = "m1";
  agent.approve_each = true;
  FrameOut f = Frame(chat, agent);
  std::vector<std::string> want = {
      kDim + "banner" + kReset,
      "",
      "> 你好 ✅🚀 e\xcc\x81",
      kDim + "🔧 共调用 1 次工具（点击/Ctrl+O 展开）" + kReset,
      "\x1b[31m错误" + kReset,
      kDim + "💭 思考中… 0s · the last line" + kReset,
      kDim + "☑ 事项 1/2（点击展开）" + kReset,
      kDim + "  ▸ 测试" + kReset,
  };
  // The three extra rows are status, input and the statistics rule.
  ASSERT_EQ(f.lines.size(), want.size() + 3);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(f.lines[i], want[i]) << i;
  std::string status = term::StripANSI(f.lines[8]);
  // The rules use one column less than the screen: 80 - 1 = 79.
  EXPECT_EQ(term::StringWidth(status), 79);
  EXPECT_NE(status.find(" m1 · 审批模式 · goal: ship it · 事项 1/2 · ● 运行中 Ctrl+C 中断 "), std::string::npos);
  EXPECT_EQ(f.lines[9], "> ");
  // The agent has no rounds and no tool calls, so the statistics row is a bare rule of 79 pieces.
  EXPECT_EQ(f.lines[10], kDim + std::string() + [] {
              std::string s;
              for (int i = 0; i < 79; ++i) s += "─";
              return s;
            }() + kReset);
  EXPECT_EQ(f.cur_row, 9);
  // The input is empty, so the cursor stands right after the 2-column prompt.
  EXPECT_EQ(f.cur_col, 2);
  EXPECT_EQ(f.top, 0);
  EXPECT_EQ(*BlockAtLine(f, 0), 0);
  EXPECT_EQ(*BlockAtLine(f, 4), 4);
  EXPECT_EQ(*BlockAtLine(f, 5), -1);
  // The panel follows six transcript rows and has two of its own, giving 6 up to but not including
  // 8.
  EXPECT_EQ(chat.todo_row_lo, 6);
  EXPECT_EQ(chat.todo_row_hi, 8);
  ExpectFits(f, 80);

  // Unfolded panel: one line per to-do with its mark.
  chat.todo_open = true;
  f = Frame(chat, agent);
  EXPECT_EQ(f.lines[6], kDim + "☑ 事项 1/2（点击收起）" + kReset);
  EXPECT_EQ(f.lines[7], kDim + "  ☑ 写代码" + kReset);
  EXPECT_EQ(f.lines[8], kDim + "  ◐ 测试" + kReset);

  // After a resize to 6 columns nothing fails and no fitted line is wider than the screen.
  chat.width = 6;
  chat.todos.push_back({"一个很长很长很长很长的中文事项", "in_progress"});
  f = Frame(chat, agent);
  ExpectFits(f, 6);
  chat.todo_open = false;
  // At width 4 the room for the text is max(4 - 6, 0) = 0, yet the rows remain: the count and the
  // two items in progress.
  EXPECT_EQ(TodoPanel(chat, 4).size(), 3u);
  for (const auto& line : TodoPanel(chat, 4)) EXPECT_LE(term::StringWidth(FitLine(line, 4)), 4);
}

TEST(FrameTest, ScrolledViews) {
  ClockScope clock;
  Chat chat;
  chat.width = 40;
  chat.height = 10;  // room: 10 - 0 - 3 = 7
  for (int i = 0; i < 30; ++i) chat.AddBlock(B(BlockKind::kText, "line " + std::to_string(i)));
  FrameOut f = Frame(chat, {});
  // 30 lines less the 7 that fit.
  EXPECT_EQ(f.top, 23);
  EXPECT_EQ(f.body.front(), "line 23");
  chat.scroll_up = 5;
  f = Frame(chat, {});
  EXPECT_EQ(f.top, 30 - 7 - 5);
  EXPECT_EQ(*BlockAtLine(f, f.top + 0), 18);  // a click on row 0 finds the block of that line
  chat.scroll_up = 1000;
  f = Frame(chat, {});
  EXPECT_EQ(f.top, 0);
  EXPECT_EQ(f.body.size(), 7u);
  // A selection is shown in reverse video; body stays plain.
  chat.dragging = true;
  // The drag runs upwards from 3 to 1. The view is still at the top, so transcript lines and
  // screen rows have the same numbers.
  chat.drag_a = 3;
  chat.drag_b = 1;
  f = Frame(chat, {});
  EXPECT_EQ(f.lines[0], "line 0");
  EXPECT_EQ(f.lines[1], "\x1b[7mline 1" + kReset);
  EXPECT_EQ(f.lines[3], "\x1b[7mline 3" + kReset);
  EXPECT_EQ(f.body[1], "line 1");
  // A transcript shorter than the room: whole, and nothing pads the frame.
  Chat small;
  small.AddBlock(B(BlockKind::kText, "only"));
  f = Frame(small, {});
  // One transcript row plus the three fixed ones.
  EXPECT_EQ(f.lines.size(), 4u);
  EXPECT_EQ(f.cur_row, 2);
}

// Frames built with the kept wrapped lines equal frames built from scratch.
TEST(FrameTest, KeptLinesEqualAFullRebuild) {
  ClockScope clock;
  Chat chat;
  chat.width = 30;
  chat.height = 12;
  for (int i = 0; i < 20; ++i) chat.AddBlock(B(BlockKind::kText, "中文 line " + std::to_string(i) + " ✅ that wraps at thirty columns"));
  chat.AddBlock(Tool({"[tool] a", "  ok"}, false));
  // Builds the frame from the kept lines, then clears them and builds it again. The second build
  // fills the store anew, so each step starts from lines that were right before its change.
  auto check = [&](const char* step) {
    FrameOut kept = Frame(chat, {});
    chat.wrapped.clear();
    FrameOut fresh = Frame(chat, {});
    EXPECT_EQ(kept.lines, fresh.lines) << step;
    EXPECT_EQ(kept.body, fresh.body) << step;
    EXPECT_EQ(kept.top, fresh.top) << step;
    EXPECT_EQ(kept.row_block, fresh.row_block) << step;
  };
  check("first");
  // The steps change one thing at a time that must renew a kept block: its event lines, its fold
  // state, its text and then the width.
  chat.blocks.back().tool_evs.push_back("[tool] b");
  check("tool line added");
  chat.blocks.back().expanded = true;
  check("unfolded");
  chat.blocks[3].text = "changed";
  check("edited");
  chat.width = 50;
  check("resized");
  chat.scroll_up = 9;
  chat.running = true;
  chat.hub.Content("live\nreply");
  check("scrolled with a live reply");
  // Line -1 lies outside the transcript and gives no value, which is different from the value -1
  // for the live stream.
  EXPECT_FALSE(BlockAtLine(Frame(chat, {}), -1));
}

TEST(FrameTest, StatusLineModesGoalAndFreshStatus) {
  ClockScope clock;
  Chat chat;
  AgentView agent;
  std::string rule;
  for (int i = 0; i < 20; ++i) rule += "─";
  // With no mode, goal, to-do or message the line is only the rule.
  EXPECT_EQ(StatusLine(chat, agent, 20), kDim + rule + kReset);
  agent.plan_mode = true;
  chat.bang = true;
  // One character over the limit of 30, so the goal is cut and ends in "…".
  chat.goal_text = std::string(31, 'g');
  std::string line = term::StripANSI(StatusLine(chat, agent, 120));
  EXPECT_NE(line.find(" 计划模式 · 命令模式 · goal: " + std::string(30, 'g') + "… "), std::string::npos);
  EXPECT_EQ(term::StringWidth(line), 120);
  chat.status = "已复制";
  chat.status_at = clock.now + 3s;
  line = term::StripANSI(StatusLine(chat, agent, 20));
  // The message with its two spaces takes 8 columns; the other 12 are split into 6 on each side.
  EXPECT_EQ(line, "────── 已复制 ──────");
  // Time now equals status_at exactly, and the message must already be gone.
  clock.now += 3s;
  EXPECT_EQ(term::StripANSI(StatusLine(chat, agent, 120)).find("已复制"), std::string::npos);
  // A middle wider than the line is cut, never wider than the width.
  chat.status_at = clock.now + 1s;
  chat.status = "一二三四五六七八九十";
  line = StatusLine(chat, agent, 8);
  // The middle takes 22 columns including its spaces, far more than 8, so it is cut and no rule is
  // drawn beside it.
  EXPECT_LE(term::StringWidth(line), 8);
}

TEST(FrameTest, StatsLine) {
  AgentView agent;
  EXPECT_EQ(StatsLine(agent), "");
  agent.llm.rounds = 3;
  agent.tool_count = 2;
  agent.llm.llm_time = 61s;
  agent.tool_time = 1500ms;
  agent.llm.first_token_avg = 800ms;
  // 1500 tokens in 10 s give the expected 150 tok/s, and the same 1500 is rounded to 2K in the
  // output count.
  agent.llm.completion_tokens = 1500;
  agent.llm.generation_time = 10s;
  agent.llm.prompt_tokens = 2340000;
  agent.llm.usage_seen = true;
  agent.llm.cache_pct = 40;
  EXPECT_EQ(StatsLine(agent),
            "3 轮 · 2 步 │ LLM 1m01s · 工具 1.5s │ 首 token 平均 0.8s · 150 tok/s │ 缓存命中 40% │ 输入 2.3M tok · 输出 "
            "2K tok");
  agent.llm.usage_seen = false;
  // Without generation time there is no speed to show, but the average wait for the first token
  // stays. Clearing usage_seen removes the cache and token parts together.
  agent.llm.generation_time = 0s;
  EXPECT_EQ(StatsLine(agent), "3 轮 · 2 步 │ LLM 1m01s · 工具 1.5s │ 首 token 平均 0.8s");
  std::string sep = term::StripANSI(StatsSep(agent, 80));
  EXPECT_EQ(term::StringWidth(sep), 80);
}

TEST(FrameTest, LiveReasoningSegment) {
  SegView v{true, "a\nlast thoughts here\n\n", 20, 4, true};
  EXPECT_EQ(SegLines(v, 80), std::vector<std::string>{kDim + "💭 思考中… 4s · last thoughts here" + kReset});
  // Room of 4 columns or fewer: the header alone (header is 13 columns).
  EXPECT_EQ(SegLines(v, 20), std::vector<std::string>{kDim + "💭 思考中… 4s" + kReset});
  // The room is 26 - 13 - 3 = 10 columns, enough for a shortened text that must still fit on one
  // row.
  auto cut = SegLines(v, 26);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_LE(term::StringWidth(cut[0]), 26);
  v.live = false;
  EXPECT_EQ(SegLines(v, 80), std::vector<std::string>{kDim + "💭 思考 4s，20 字" + kReset});
  // Reply text has no header and no style, and its trailing line break must not add an empty row.
  EXPECT_EQ(SegLines(SegView{false, "x\n", 1, 0, true}, 80), std::vector<std::string>{"x"});
}

TEST(FrameTest, SlashHints) {
  Chat chat;
  chat.ed.SetValue("/");
  auto all = SlashHints(chat);
  EXPECT_FALSE(all.empty());
  chat.ed.SetValue("/mo");
  auto some = SlashHints(chat);
  ASSERT_FALSE(some.empty());
  EXPECT_TRUE(some[0].starts_with("/model"));
  Bottom b = BottomLines(chat, 78);
  // No form or popup is open, so the lower area starts with the hints, and the first one is
  // highlighted in a new chat.
  EXPECT_TRUE(b.lines[0].starts_with("\x1b[36m❯ /model"));
  chat.ed.SetValue("/model x");
  EXPECT_TRUE(SlashHints(chat).empty());
  chat.ed.SetValue("/");
  // In command mode the same "/" gives no hints.
  chat.bang = true;
  EXPECT_TRUE(SlashHints(chat).empty());
}

TEST(FrameTest, PaintIsThrottledAndASkippedPaintIsOwed) {
  ClockScope clock;
  Chat chat;
  EXPECT_TRUE(Paint(chat, false));
  clock.now += 10ms;
  EXPECT_FALSE(Paint(chat, false));
  EXPECT_TRUE(chat.paint_pending);
  // 10 of the 60 ms have passed, so 50 remain.
  EXPECT_EQ(*PaintWait(chat), 50ms);
  clock.now += 50ms;
  // At exactly 60 ms the wait is zero and the next unforced paint goes through, because only a
  // shorter gap is held back.
  EXPECT_EQ(*PaintWait(chat), 0ns);
  EXPECT_TRUE(Paint(chat, false));
  // A paint that was made settles the owed one.
  EXPECT_FALSE(PaintWait(chat).has_value());
  // No time has passed since the last paint, so only force lets this one through.
  EXPECT_TRUE(Paint(chat, true));
}

}  // namespace
}  // namespace vyx::tui
