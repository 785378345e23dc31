/*
 * Turns the state in Chat into screen rows and decides when they are sent. Paint holds back calls
 * that come too soon, reads the root agent through ReadAgentView, lets Frame build the rows, then
 * cuts them to the screen and passes them to chat.scr. Frame sizes the lower area first, because
 * the transcript gets only the rows left over. Some results go back into Chat for later calls: the
 * wrapped lines, the to-do panel's rows, and the time and pending flag that PaintWait reads.
 */
#include "vyx-harness/tui/frame.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/crypto.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/app/slash.h"
#include "vyx-harness/term/clip.h"
#include "vyx-harness/term/width.h"
#include "vyx-harness/tui/display.h"
#include "vyx-harness/tui/forms.h"

namespace vyx::tui {

namespace {

// A count of zero or less gives an empty string. The piece is appended whole, so a multi-byte
// character such as "─" is never split.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(piece);
  return out;
}

std::string Rule(int width) { return Dim(Repeat("─", width)); }

// The middle placed on a rule of width columns; cut (with "…") when it does not fit.
std::string Centered(const std::string& middle, int width) {
  // Free columns around the middle. With 12 free each side gets 6; with 7 the left gets 3 and the
  // right 4, so the total always equals width.
  int f = width - term::StringWidth(middle);
  if (f > 0) return Dim(Repeat("─", f / 2) + middle + Repeat("─", f - f / 2));
  // Cutting at width - 1 leaves one column for the "…".
  return Dim(term::ClipWidth(middle, width - 1));
}

// Only line breaks are removed; trailing spaces stay. Without this a text that ends in "\n\n"
// would wrap into blank rows below it.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string Reverse(const std::string& line) { return "\x1b[7m" + line + "\x1b[0m"; }

// Only the exact status "completed" counts; a to-do with any other status is treated as not done.
int DoneCount(const std::vector<tools::Todo>& todos) {
  return static_cast<int>(std::count_if(todos.begin(), todos.end(),
                                        [](const tools::Todo& t) { return t.status == "completed"; }));
}

// The buffer holds 127 bytes plus the terminator, and snprintf cuts what is longer. The calls here
// format numbers only; text of unknown length is joined as std::string instead.
std::string Fmt(const char* format, auto... args) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

// Without an App or a root agent the default view is returned, which makes the status line skip
// the model and the modes, and the statistics line come out empty.
AgentView ReadAgentView(const Chat& chat) {
  AgentView v;
  if (chat.app == nullptr) return v;
  auto root = chat.app->Root();
  if (!root) return v;
  v.model = root->Model();
  v.plan_mode = root->InPlanMode();
  v.approve_each = root->ApproveEach();
  v.llm = root->LLMStats();
  auto [n, dur] = root->ToolStats();
  v.tool_count = n;
  v.tool_time = dur;
  return v;
}

// Display always runs before a style is added: it removes escape sequences, so the other order
// would strip the interface's own colours as well.
std::string RenderBlock(const Block& block) {
  switch (block.kind) {
    case BlockKind::kText:
      return Display(TrimTrailingNewlines(block.text));
    case BlockKind::kInfo:
      // An empty note must give a truly empty string. Dim would wrap it in style codes, and the
      // blank row would no longer be plain.
      return block.text.empty() ? std::string() : Dim(Display(block.text));
    case BlockKind::kError:
      return Red(Display(block.text));
    case BlockKind::kThink:
      // text is the header, which stays visible either way; think is the body shown only when
      // unfolded.
      return block.expanded ? Dim(Display(block.text) + "\n" + Display(block.think)) : Dim(Display(block.text));
    // Three states: unfolded shows every event line, folded and finished shows the number of
    // calls, folded and still running shows only the latest line.
    case BlockKind::kTool: {
      if (block.expanded) {
        std::string all;
        for (size_t i = 0; i < block.tool_evs.size(); ++i) {
          if (i > 0) all += '\n';
          all += block.tool_evs[i];
        }
        return Dim(Display(all));
      }
      // tool_n counts calls, not event lines: two calls and one result line make three events but
      // show 2.
      if (block.tool_done) return Dim(Fmt("🔧 共调用 %d 次工具（点击/Ctrl+O 展开）", block.tool_n));
      // The emptiness check is needed because back() on an empty vector is undefined.
      return Dim(block.tool_evs.empty() ? std::string() : Display(block.tool_evs.back()));
    }
  }
  return Display(block.text);
}

// Reply text is wrapped in full, finished reasoning shrinks to one summary with seconds and
// characters, and live reasoning shows a header followed by the last line received.
std::vector<std::string> SegLines(const SegView& view, int width) {
  if (!view.think) return term::Wrap(Display(TrimTrailingNewlines(view.text)), width);
  if (!view.live) return term::Wrap(Dim(Fmt("💭 思考 %ds，%d 字", view.secs, view.chars)), width);
  std::string head = Fmt("💭 思考中… %ds", view.secs);
  std::string last = DisplayLine(term::LastLine(view.text));
  // The 3 columns are the " · " between header and text. At width 26 with a 13-column header the
  // room is 10, so the text gets 9 columns and the last is left for "…".
  int room = width - term::StringWidth(head) - 3;
  // At width 20 the same header leaves 20 - 13 - 3 = 4 columns, too few for useful text, so the
  // header stands alone.
  if (last.empty() || room <= 4) return {Dim(head)};
  return term::Wrap(Dim(head + " · " + term::ClipWidth(last, room - 1)), width);
}

std::vector<std::string> SlashHints(const Chat& chat) {
  std::vector<std::string> out;
  if (chat.bang) return out;
  std::string in = chat.ed.Value();
  // Hints appear only while the input is a single word that starts with "/". The first blank means
  // the arguments have begun, so "/model x" gives none.
  if (in.empty() || in[0] != '/' || in.find_first_of(" \t\n") != std::string::npos) return out;
  for (const auto& cmd : app::SlashCommands()) {
    bool match = cmd.name.starts_with(in) || (!cmd.alias.empty() && cmd.alias.starts_with(in));
    if (!match) continue;
    std::string hint(cmd.name);
    if (!cmd.alias.empty()) hint += " " + std::string(cmd.alias);
    hint += "  " + std::string(cmd.description);
    out.push_back(std::move(hint));
  }
  return out;
}

// Unfolded, the panel lists every to-do with its mark. Folded, it shows the count and at most two
// items in progress, so its height stays small however long the list is.
std::vector<std::string> TodoPanel(const Chat& chat, int width) {
  // After a resize to a few columns the room can be negative; it then cuts to nothing.
  int room = std::max(width - 6, 0);
  auto item = [room](const tools::Todo& t) { return term::ClipWidth(DisplayLine(t.content), room); };
  int done = DoneCount(chat.todos);
  int total = static_cast<int>(chat.todos.size());
  std::vector<std::string> out;
  if (chat.todo_open) {
    out.push_back(Dim(Fmt("☑ 事项 %d/%d（点击收起）", done, total)));
    for (const auto& t : chat.todos) {
      // A status that is neither completed nor in progress is drawn as an open box.
      const char* mark = t.status == "completed" ? "☑" : t.status == "in_progress" ? "◐" : "☐";
      out.push_back(Dim(std::string("  ") + mark + " " + item(t)));
    }
    return out;
  }
  out.push_back(Dim(Fmt("☑ 事项 %d/%d（点击展开）", done, total)));
  int shown = 0;
  for (const auto& t : chat.todos) {
    if (t.status != "in_progress") continue;
    // Tested before the row is added, so the "…" appears only when a third item in progress really
    // exists.
    if (shown == 2) {
      out.push_back(Dim("  …"));
      break;
    }
    out.push_back(Dim("  ▸ " + item(t)));
    ++shown;
  }
  return out;
}

Bottom BottomLines(Chat& chat, int width) {
  Bottom b;
  if (chat.ask) {
    b.lines = chat.ask->Render(width);
  } else if (chat.pop) {
    // Four rows are kept back: status, input, statistics and at least one transcript row. At
    // height 24 the popup may use 20.
    b.lines = chat.pop->Render(width, std::max(chat.height - 4, 4));
  } else {
    auto hints = SlashHints(chat);
    for (int i = 0; i < static_cast<int>(hints.size()); ++i) {
      b.lines.push_back(i == chat.hint_idx ? Cyan("❯ " + hints[i]) : "  " + Dim(hints[i]));
    }
  }
  if (!chat.todos.empty()) {
    // The range is half-open and counted from the start of the lower area; Frame later shifts it
    // to screen rows. Without to-dos both ends stay -1.
    b.todo_lo = static_cast<int>(b.lines.size());
    for (auto& line : TodoPanel(chat, width)) b.lines.push_back(std::move(line));
    b.todo_hi = static_cast<int>(b.lines.size());
  }
  return b;
}

// A fresh message replaces the usual parts for as long as it lasts. With neither a message nor any
// part to show, the line is a plain rule.
std::string StatusLine(const Chat& chat, const AgentView& agent, int width) {
  std::vector<std::string> parts;
  if (!agent.model.empty()) parts.push_back(DisplayLine(agent.model));
  if (agent.plan_mode) parts.push_back(Bold("计划模式"));
  if (agent.approve_each) parts.push_back(Bold("审批模式"));
  if (chat.bang) parts.push_back(Bold("命令模式"));
  if (!chat.goal_text.empty()) parts.push_back("goal: " + term::ClipRunes(DisplayLine(chat.goal_text), 30));
  if (!chat.todos.empty()) {
    parts.push_back(Fmt("事项 %d/%d", DoneCount(chat.todos), static_cast<int>(chat.todos.size())));
  }
  if (chat.running) parts.push_back("● 运行中 Ctrl+C 中断");
  // status_at is the moment the message ends, and the comparison is strict, so at exactly that
  // time it is already gone.
  bool fresh = !chat.status.empty() && now_func() < chat.status_at;
  if (parts.empty() && !fresh) return Rule(width);
  std::string middle = " ";
  if (fresh) {
    middle += DisplayLine(chat.status);
  } else {
    for (size_t i = 0; i < parts.size(); ++i) middle += (i > 0 ? " · " : "") + parts[i];
  }
  middle += " ";
  return Centered(middle, width);
}

std::string StatsLine(const AgentView& agent) {
  const llm::StatsSnapshot& s = agent.llm;
  // Nothing has been measured before the first round or tool call; the empty string tells StatsSep
  // to draw a plain rule.
  if (s.rounds == 0 && agent.tool_count == 0) return "";
  std::vector<std::string> parts;
  parts.push_back(Fmt("%lld 轮 · %lld 步", static_cast<long long>(s.rounds), static_cast<long long>(agent.tool_count)));
  parts.push_back("LLM " + FmtDur(s.llm_time) + " · 工具 " + FmtDur(agent.tool_time));
  int64_t tps = s.TokPerSec();
  // The speed is added only when both values are positive; otherwise the average stands alone
  // instead of showing 0 tok/s.
  if (s.first_token_avg.count() > 0 && tps > 0) {
    parts.push_back("首 token 平均 " + FmtDur(s.first_token_avg) + Fmt(" · %lld tok/s", static_cast<long long>(tps)));
  } else {
    parts.push_back("首 token 平均 " + FmtDur(s.first_token_avg));
  }
  if (s.usage_seen) {
    // A negative percentage means there is nothing to show, while 0 is a real value and is
    // printed.
    if (s.cache_pct >= 0) parts.push_back(Fmt("缓存命中 %lld%%", static_cast<long long>(s.cache_pct)));
    parts.push_back("输入 " + FmtTok(s.prompt_tokens) + " tok · 输出 " + FmtTok(s.completion_tokens) + " tok");
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? " │ " : "") + parts[i];
  return out;
}

std::string StatsSep(const AgentView& agent, int width) {
  std::string stats = StatsLine(agent);
  if (stats.empty()) return Rule(width);
  return Centered(" " + stats + " ", width);
}

// The form depends on the size: 1500 ms gives "1.5s", 61 s "1m01s" and 5400 s "1h30m". Hours are
// not folded into days, so 90061 s gives "25h01m".
std::string FmtDur(std::chrono::nanoseconds d) {
  double secs = std::chrono::duration<double>(d).count();
  if (secs < 60) return Fmt("%.1fs", secs);
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (whole < 3600) return Fmt("%lldm%02llds", static_cast<long long>(whole / 60), static_cast<long long>(whole % 60));
  return Fmt("%lldh%02lldm", static_cast<long long>(whole / 3600), static_cast<long long>(whole % 3600 / 60));
}

std::string FmtTok(int64_t n) {
  if (n >= 1000000) return Fmt("%.1fM", static_cast<double>(n) / 1000000);
  if (n < 1000) return Fmt("%lld", static_cast<long long>(n));
  // Adding 500 rounds to the nearest thousand: 1499 gives 1K and 1500 gives 2K. The limit for M is
  // tested on the unrounded number, so 999999 becomes 1000K.
  return Fmt("%lldK", static_cast<long long>((n + 500) / 1000));
}

std::optional<int> BlockAtLine(const FrameOut& f, int line) {
  auto it = std::upper_bound(f.row_block.begin(), f.row_block.end(), line,
                             [](int l, const std::pair<int, int>& r) { return l < r.first; });
  // The sum is the full transcript length, as top counts the lines above the body and hidden_after
  // those below. An empty transcript has no ranges and ends here too.
  if (it == f.row_block.begin() || line < 0 || line >= f.top + static_cast<int>(f.body.size()) + f.hidden_after) {
    return std::nullopt;
  }
  return std::prev(it)->second;
}

FrameOut Frame(Chat& chat, const AgentView& agent) {
  FrameOut f;
  int w = std::max(chat.width - 2, 4);
  // Every block's lines, wrapped again only when the block or the width changed.
  chat.wrapped.resize(chat.blocks.size());
  // These point into chat.wrapped and live instead of copying the lines, so neither may be resized
  // or refilled once its address is taken. That is why live is completed before it is added.
  std::vector<const std::vector<std::string>*> chunks;
  int count = 0;
  for (int i = 0; i < static_cast<int>(chat.blocks.size()); ++i) {
    WrappedBlock& c = chat.wrapped[i];
    // The kept copy is compared with the current block, so code that edits a block need not report
    // the change.
    if (c.width != w || !(c.block == chat.blocks[i])) {
      c.width = w;
      c.block = chat.blocks[i];
      c.lines = term::Wrap(RenderBlock(c.block), w);
    }
    // A block without lines gets no range; otherwise two ranges would share a first line and the
    // lookup would be ambiguous.
    if (c.lines.empty()) continue;
    f.row_block.emplace_back(count, i);
    chunks.push_back(&c.lines);
    count += static_cast<int>(c.lines.size());
  }
  std::vector<std::string> live;
  if (chat.running) {
    for (const auto& view : chat.hub.SegViews()) {
      for (auto& line : SegLines(view, w)) live.push_back(std::move(line));
    }
    // Typed during the run: shown below what streams until a step takes it in (one row each).
    for (const std::string& text : chat.queued) {
      std::string head = "⏳ 排队，当前步骤后并入: ";
      live.push_back(Dim(head + term::ClipWidth(DisplayLine(text), std::max(w - term::StringWidth(head), 1))));
    }
    if (!live.empty()) {
      f.row_block.emplace_back(count, -1);
      chunks.push_back(&live);
      count += static_cast<int>(live.size());
    }
  }
  Bottom bottom = BottomLines(chat, w);
  int s = std::max(chat.width - 1, 3);
  std::string status = StatusLine(chat, agent, s);
  Editor::Rendered input = chat.ed.Render(chat.width - 2);
  // The 3 rows are status, input and statistics.
  int room = chat.height - static_cast<int>(bottom.lines.size()) - 3;
  // On a very low screen one transcript row is still built. The frame may then be higher than the
  // screen, and Paint cuts it.
  if (room <= 0) room = 1;
  int start = 0, end = count;
  if (count > room) {
    // With 30 lines and room for 7 the window starts at 23; scrolled up by 5 it starts at 18, and
    // by 1000 it stops at 0. scroll_up itself is not corrected here.
    start = std::max(count - room - chat.scroll_up, 0);
    end = std::min(start + room, count);
  }
  f.top = start;
  f.hidden_after = count - end;
  int at = 0;
  for (const auto* chunk : chunks) {
    int n = static_cast<int>(chunk->size());
    for (int k = std::max(start - at, 0); k < n && at + k < end; ++k) f.body.push_back((*chunk)[k]);
    at += n;
    if (at >= end) break;
  }
  int body_n = static_cast<int>(f.body.size());
  if (bottom.todo_lo == -1) {
    chat.todo_row_lo = chat.todo_row_hi = -1;
  } else {
    // From here on the range is in screen rows: with 6 transcript rows a panel at 0 to 2 becomes 6
    // to 8.
    chat.todo_row_lo = bottom.todo_lo + body_n;
    chat.todo_row_hi = bottom.todo_hi + body_n;
  }
  // A drag may run upwards, so its ends are put in order first. They are transcript lines, not
  // screen rows, so the selection stays on its text while the view scrolls.
  int lo = std::min(chat.drag_a, chat.drag_b), hi = std::max(chat.drag_a, chat.drag_b);
  for (int j = 0; j < body_n; ++j) {
    bool selected = chat.dragging && chat.drag_a != chat.drag_b && f.top + j >= lo && f.top + j <= hi;
    f.lines.push_back(selected ? Reverse(f.body[j]) : f.body[j]);
  }
  for (auto& line : bottom.lines) f.lines.push_back(std::move(line));
  f.lines.push_back(std::move(status));
  f.lines.push_back(std::move(input.text));
  f.lines.push_back(StatsSep(agent, s));
  // The input row is the last but one, so this must follow the push of the statistics rule.
  f.cur_row = static_cast<int>(f.lines.size()) - 2;
  f.cur_col = input.cursor;
  return f;
}

bool Paint(Chat& chat, bool force) {
  Time now = now_func();
  if (!force && now - chat.last_paint < kPaintEvery) {
    chat.paint_pending = true;
    return false;
  }
  chat.last_paint = now;
  chat.paint_pending = false;
  FrameOut f = Frame(chat, ReadAgentView(chat));
  // Rows are dropped from the bottom, and a negative height is treated as zero.
  if (static_cast<int>(f.lines.size()) > chat.height) f.lines.resize(std::max(chat.height, 0));
  for (auto& line : f.lines) line = FitLine(line, chat.width);
  if (chat.scr) chat.scr->Paint(f.lines, f.cur_row, f.cur_col);
  return true;
}

std::optional<std::chrono::nanoseconds> PaintWait(const Chat& chat) {
  if (!chat.paint_pending) return std::nullopt;
  auto left = chat.last_paint + kPaintEvery - now_func();
  // An overdue paint gives zero, never a negative wait.
  return std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0));
}

void Osc52Copy(Chat& chat, std::string_view text) {
  // Base64 keeps control bytes in the text from ending the sequence early. Without a screen the
  // call does nothing.
  if (chat.scr) chat.scr->WriteRaw("\x1b]52;c;" + base::Base64Encode(text) + "\x07");
}

}  // namespace vyx::tui
