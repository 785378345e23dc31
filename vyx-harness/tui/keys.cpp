/*
 * Turns terminal events into changes of the chat state and repaints after them. A key is offered
 * to an open form, then a popup, then the control keys, and what is left edits the input line; a
 * true result travels back up to end the interface. Enter completes a slash hint if one shows and
 * passes the line to Submit, which records it and then steers the active run, executes a command
 * or starts a run. Mouse handling rebuilds the frame to map screen rows to transcript lines, so a
 * selection is held in transcript lines.
 */
#include "vyx-harness/tui/keys.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/term/width.h"
#include "vyx-harness/tui/forms.h"
#include "vyx-harness/tui/frame.h"
#include "vyx-harness/tui/loop.h"
#include "vyx-harness/tui/popups.h"
#include "vyx-harness/tui/slash.h"

namespace vyx::tui {
namespace {

// Six rows less than the window, but at least 3, so paging still moves in a tiny window: height 20
// gives 14, height 7 gives 3.
int PageStep(const Chat& chat) { return std::max(chat.height - 6, 3); }

// The command name of the selected hint ("/new" of "/new /clear  …").
std::string HintCommand(const Chat& chat, const std::vector<std::string>& hints) {
  // The remainder keeps an index left over from a longer hint list in range. The list must not be
  // empty, or this divides by zero; callers check that first.
  const std::string& hint = hints[static_cast<size_t>(chat.hint_idx) % hints.size()];
  return hint.substr(0, hint.find(' '));
}

void Complete(Chat& chat, const std::vector<std::string>& hints) {
  chat.ed.SetValue(HintCommand(chat, hints));
  chat.hint_idx = 0;
}

}  // namespace

// status_at holds the moment the text expires, not the moment it was set.
void SetStatus(Chat& chat, std::string text) {
  chat.status = std::move(text);
  chat.status_at = now_func() + kStatusShow;
}

bool HandleInput(Chat& chat, const term::Event& ev) {
  if (const auto* key = std::get_if<term::KeyEv>(&ev)) {
    // A quitting key returns before the repaint.
    if (HandleKey(chat, *key)) return true;
    (void)Paint(chat, true);
    return false;
  }
  if (const auto* mouse = std::get_if<term::MouseEv>(&ev)) {
    HandleMouse(chat, *mouse);
    (void)Paint(chat, false);
    return false;
  }
  // std::get throws for another alternative, so a new event type needs its own branch above this
  // line.
  const auto& paste = std::get<term::PasteEv>(ev);
  if (ModalInsert(chat, paste.text)) {
    (void)Paint(chat, true);
    return false;
  }
  std::string_view text = paste.text;
  // A leading "!" pasted into an empty line acts like the typed key: it switches command mode and
  // is not inserted. "!pwd" enters the mode and leaves "pwd" to insert.
  if (chat.ed.Len() == 0 && text.starts_with("!")) {
    if (chat.bang) LeaveBang(chat);
    else EnterBang(chat);
    text.remove_prefix(1);
  }
  chat.ed.Insert(text);
  (void)Paint(chat, false);
  return false;
}

// Keys taken by a form or popup return false here, so Ctrl+C and Ctrl+D cannot quit while one is
// open.
bool HandleKey(Chat& chat, const term::KeyEv& key) {
  if (chat.ask) {
    AskKey(chat, key);
    return false;
  }
  if (chat.pop) {
    PopKey(chat, key);
    return false;
  }
  KeyResult r = ControlKey(chat, key);
  if (r.handled) return r.quit;
  LineEditKey(chat, key);
  return false;
}

// The braces in the returns fill quit first, then handled. An unhandled key goes on to
// LineEditKey.
KeyResult ControlKey(Chat& chat, const term::KeyEv& key) {
  using term::Key;
  auto root = chat.app->Root();
  if (key.key == Key::kF2) {
    root->SetPlanMode(!root->InPlanMode());
  } else if (key.key == Key::kUp || key.key == Key::kDown) {
    NavHintOrHist(chat, key.key == Key::kUp ? -1 : 1);
  } else if (key.key == Key::kEsc) {
    chat.scroll_up = 0;
  } else if (key.key == Key::kTab) {
    if (auto hints = SlashHints(chat); !hints.empty()) Complete(chat, hints);
    else CycleMode(chat);
  } else if (key.key == Key::kPgUp) {
    chat.scroll_up += PageStep(chat);
  } else if (key.key == Key::kPgDn) {
    chat.scroll_up = std::max(chat.scroll_up - PageStep(chat), 0);
  } else if (key.key == Key::kEnter) {
    return {EnterKey(chat), true};
  } else if (key.key == Key::kCtrlC) {
    return {InterruptKey(chat), true};
  } else if (key.key == Key::kCtrlD) {
    // Reported as handled even when it does not quit, so the key does not reach line editing.
    return {!chat.bang && chat.ed.Len() == 0 && !chat.running, true};
  } else if (key.key == Key::kCtrlO) {
    ToggleLastFold(chat);
  } else if (key.key == Key::kShiftTab) {
    ToggleMouse(chat);
  } else {
    return {false, false};
  }
  return {false, true};
}

void LineEditKey(Chat& chat, const term::KeyEv& key) {
  using term::Key;
  Editor& ed = chat.ed;
  if (key.key == Key::kEnd || key.key == Key::kCtrlE) ed.End();
  else if (key.key == Key::kHome || key.key == Key::kCtrlA) ed.Home();
  else if (key.key == Key::kLeft) ed.Left();
  else if (key.key == Key::kRight) ed.Right();
  else if (key.key == Key::kCtrlB) ed.WordLeft();
  else if (key.key == Key::kCtrlF) ed.WordRight();
  else if (key.key == Key::kCtrlK) ed.KillToEnd();
  else if (key.key == Key::kCtrlU) ed.KillToStart();
  else if (key.key == Key::kCtrlW) ed.KillWord();
  else if (key.key == Key::kDelete) ed.Delete();
  else if (key.key == Key::kBackspace) ed.Backspace();
  else if (key.key == Key::kAltEnter || key.key == Key::kCtrlJ) ed.InsertRune(U'\n');  // Enter itself sends
  else if (key.rune == U'!' && ed.Len() == 0) chat.bang ? LeaveBang(chat) : EnterBang(chat);
  else if (key.rune != 0) ed.InsertRune(key.rune);
  else return;  // a named key without a row: nothing, the hint stays
  // An edit can change which hints match, so the selection goes back to the first one. Cursor keys
  // reset it too.
  chat.hint_idx = 0;
}

bool ModalInsert(Chat& chat, std::string_view text) {
  if (!chat.ask) return false;
  chat.ask->Insert(text);
  return true;
}

bool InterruptKey(Chat& chat) {
  if (chat.running) {
    // The waiting messages are taken back before the cancel, so neither this run nor the next one
    // picks them up. The count comes from what the agent still held, not from the displayed list.
    std::vector<std::string> dropped = chat.app->Root()->DrainSteer();
    chat.queued.clear();
    if (!dropped.empty()) {
      chat.AddBlock(LineBlock(BlockKind::kInfo, fmt::format("· 已丢弃 {} 条排队消息", dropped.size())));
    }
    if (chat.cancel) chat.cancel();
    return false;
  }
  Time now = now_func();
  // Time{} means no earlier press. A press outside the window counts as a new first one: presses
  // at 0 s, 3.1 s and 6 s quit at the third.
  if (chat.quit_at != Time{} && now - chat.quit_at < kQuitWindow) return true;
  chat.quit_at = now;
  chat.status = "再按一次 Ctrl+C 退出";
  chat.status_at = now + kStatusShow;
  return false;
}

bool EnterKey(Chat& chat) {
  // In command mode the editor holds the text without its "!", so it is put back for Submit and
  // the history.
  if (chat.bang) return Submit(chat, "!" + chat.ed.Value());
  // Completion rewrites the editor, so its value must be read afterwards: "/cl" is submitted as
  // "/new".
  if (auto hints = SlashHints(chat); !hints.empty()) Complete(chat, hints);
  return Submit(chat, chat.ed.Value());
}

bool Submit(Chat& chat, const std::string& raw) {
  // Trimmed into its own string before the editor is reset, so the text survives even if raw
  // refers to the editor's content.
  std::string text = base::TrimSpace(raw);
  chat.ed.Reset();
  chat.hint_idx = 0;
  if (text.empty()) return false;
  // Recorded before it is interpreted, so unknown or refused commands can be recalled and
  // corrected.
  chat.hist.Add(text);
  if (chat.running && !text.starts_with("!") && !text.starts_with("/")) {
    // A message for the running turn: shown below the stream as queued, and in the transcript
    // where a step takes it in (or where the next run starts with it).
    chat.app->Root()->Steer(text);
    chat.queued.push_back(text);
    chat.scroll_up = 0;
    (void)Paint(chat, true);
    return false;
  }
  chat.AddBlock(LineBlock(BlockKind::kText, "> " + text));
  if (text.starts_with("!")) {
    ExecBang(chat, base::TrimSpace(std::string_view(text).substr(1)));
    return false;
  }
  // The general slash table goes first; the branches below see only what it left unhandled. They
  // need the exact word or a blank after it, so "/modelx" ends as unknown.
  if (SlashResult r = HandleSlash(chat, text); r.handled) return r.quit;
  if (text == "/model" || text.starts_with("/model ")) {
    ModelSlash(chat, text);
    return false;
  }
  if (text == "/resume" || text.starts_with("/resume ")) {
    ResumeSlash(chat, text);
    return false;
  }
  if (text.starts_with("/")) {
    chat.AddBlock(LineBlock(BlockKind::kError, "未知指令 " + text + "（/help 查看可用指令）"));
    return false;
  }
  StartRun(chat, text);
  return false;
}

void NavHintOrHist(Chat& chat, int delta) {
  if (auto hints = SlashHints(chat); !hints.empty()) {
    int n = static_cast<int>(hints.size());
    // C++ remainders keep the sign of the dividend, hence the added n: from 0 up with 9 hints, (-1
    // % 9 + 9) % 9 is 8.
    chat.hint_idx = ((chat.hint_idx + delta) % n + n) % n;
    return;
  }
  // History entries carry their "!", so the draft gets one as well before it is kept, and it is
  // stripped again for display in command mode.
  std::string current = (chat.bang ? "!" : "") + chat.ed.Value();
  std::string text = delta < 0 ? chat.hist.Up(current) : chat.hist.Down(current);
  if (chat.bang && text.starts_with("!")) text.erase(0, 1);
  chat.ed.SetValue(text);
}

void CycleMode(Chat& chat) {
  auto root = chat.app->Root();
  if (root->InPlanMode()) {
    root->SetPlanMode(false);
    root->SetApproveMode(true);
  } else if (root->ApproveEach()) {
    root->SetApproveMode(false);
  } else {
    root->SetPlanMode(true);
  }
}

void EnterBang(Chat& chat) {
  chat.bang = true;
  chat.ed.prompt = "! ";
  chat.hint_idx = 0;
  SetStatus(chat, "命令模式：回车直接执行，再按 ! 退出");
}

void LeaveBang(Chat& chat) {
  chat.bang = false;
  chat.ed.prompt = "> ";
}

void ToggleMouse(Chat& chat) {
  chat.mouse_on = !chat.mouse_on;
  // Without a screen the choice is still stored and saved.
  if (chat.scr) chat.scr->SetMouse(chat.mouse_on);
  SaveMousePref(chat.mouse_on);
  SetStatus(chat, chat.mouse_on ? "鼠标交互已开启：滚轮滚动、单击展开、拖选复制（Shift+Tab 关闭）"
                                : "鼠标交互已关闭：用终端原生选择/复制（Shift+Tab 重新开启）");
}

void ToggleLastFold(Chat& chat) {
  for (auto it = chat.blocks.rbegin(); it != chat.blocks.rend(); ++it) {
    if (it->kind == BlockKind::kThink || it->kind == BlockKind::kTool) {
      it->expanded = !it->expanded;
      return;
    }
  }
  chat.AddBlock(LineBlock(BlockKind::kInfo, "（暂无可展开的思考/工具块）"));
}

void HandleMouse(Chat& chat, const term::MouseEv& ev) {
  if (ev.type == "press") {
    if (ev.button != 0) return;
    if (chat.todo_row_lo >= 0 && chat.todo_row_lo <= ev.y && ev.y < chat.todo_row_hi) {
      chat.todo_open = !chat.todo_open;
      return;
    }
    chat.dragging = true;
    // Adding the top line turns the screen row into a transcript line, so the anchor stays on its
    // text if the view scrolls during the drag.
    chat.drag_a = chat.drag_b = ev.y + Frame(chat, ReadAgentView(chat)).top;
  } else if (ev.type == "motion") {
    if (chat.dragging) chat.drag_b = ev.y + Frame(chat, ReadAgentView(chat)).top;
  } else if (ev.type == "release") {
    if (!chat.dragging) return;
    chat.dragging = false;
    if (chat.drag_a == chat.drag_b) {
      ClickExpand(chat, chat.drag_a);
      return;
    }
    FrameOut f = Frame(chat, ReadAgentView(chat));
    std::vector<std::string> lines;
    int body_n = static_cast<int>(f.body.size());
    for (int l = std::min(chat.drag_a, chat.drag_b); l <= std::max(chat.drag_a, chat.drag_b); ++l) {
      // Lines outside the visible body are skipped, whether scrolled away or below the last row.
      if (l - f.top >= 0 && l - f.top < body_n) lines.push_back(term::StripANSI(f.body[l - f.top]));
    }
    if (lines.empty()) return;
    Osc52Copy(chat, base::Join(lines, "\n"));
    SetStatus(chat, fmt::format("已复制 {} 行", lines.size()));
  } else if (ev.type == "wheel") {
    if (ev.button == 0) chat.scroll_up += kWheelStep;
    else if (ev.button == 1) chat.scroll_up = std::max(chat.scroll_up - kWheelStep, 0);
  }
}

void ClickExpand(Chat& chat, int line) {
  // Which block owns a line depends on the current layout, so the frame is built anew; a line
  // without a valid block index is ignored.
  FrameOut f = Frame(chat, ReadAgentView(chat));
  std::optional<int> block = BlockAtLine(f, line);
  if (!block || *block < 0 || *block >= static_cast<int>(chat.blocks.size())) return;
  Block& b = chat.blocks[static_cast<size_t>(*block)];
  if (b.kind == BlockKind::kThink || b.kind == BlockKind::kTool) b.expanded = !b.expanded;
}

}  // namespace vyx::tui
