// How the full-screen chat draws: every repaint rebuilds the whole screen from Chat — the
// transcript blocks, the live stream, the area below (form, popup or slash hints, and the to-do
// panel), the status line, the input line and the statistics rule. Everything here runs on the
// event-loop task. Every text the interface did not write itself goes through Display/DisplayLine,
// and every row cut is by display columns, so no frame line is wider than the screen and only the
// interface's own styles reach the terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "vyx-harness/llm/message.h"
#include "vyx-harness/tui/chat.h"

namespace vyx::tui {

// What the status and statistics lines show of the root agent, read once per frame.
struct AgentView {
  std::string model;
  bool plan_mode = false;
  bool approve_each = false;
  llm::StatsSnapshot llm;
  int64_t tool_count = 0;
  std::chrono::nanoseconds tool_time{0};
};
// The root agent's view; empty when the chat has no App.
AgentView ReadAgentView(const Chat& chat);

struct FrameOut {
  std::vector<std::string> lines;  // every screen line, top to bottom
  std::vector<std::string> body;   // the visible transcript lines, without selection
  int top = 0;                     // transcript index of body's first line
  int hidden_after = 0;            // transcript lines below body (scrolled up)
  // Transcript lines by block, as ranges: {first line, block index} in line order, the live
  // stream's lines with block -1. BlockAtLine looks a line up.
  std::vector<std::pair<int, int>> row_block;
  int cur_row = 0;
  int cur_col = 0;
};

// The block that produced transcript line `line` (-1 for the live stream); nullopt outside.
std::optional<int> BlockAtLine(const FrameOut& f, int line);

inline constexpr std::chrono::milliseconds kPaintEvery{60};

// Builds the frame of chat (it records the to-do panel's rows in chat, and keeps each block's
// wrapped lines in chat.wrapped for the next frame).
FrameOut Frame(Chat& chat, const AgentView& agent);
// Repaints now when forced or 60 ms have passed since the last paint, and returns true. A paint
// that is too early is skipped and remembered in chat.paint_pending: the loop calls PaintWait to
// learn when to make it up.
bool Paint(Chat& chat, bool force);
// How long until a pending paint may be made; nullopt when none is pending.
std::optional<std::chrono::nanoseconds> PaintWait(const Chat& chat);

std::string RenderBlock(const Block& block);
std::vector<std::string> SegLines(const SegView& view, int width);
struct Bottom {
  std::vector<std::string> lines;
  int todo_lo = -1;
  int todo_hi = -1;
};
// The open form, else the open popup, else the slash hints; then the to-do panel.
Bottom BottomLines(Chat& chat, int width);
std::string StatusLine(const Chat& chat, const AgentView& agent, int width);
std::string StatsSep(const AgentView& agent, int width);
std::string StatsLine(const AgentView& agent);
std::string FmtDur(std::chrono::nanoseconds d);
std::string FmtTok(int64_t n);
std::vector<std::string> TodoPanel(const Chat& chat, int width);
std::vector<std::string> SlashHints(const Chat& chat);
// Puts text on the terminal's clipboard (OSC 52), written under the screen's lock between frames.
void Osc52Copy(Chat& chat, std::string_view text);

}  // namespace vyx::tui
