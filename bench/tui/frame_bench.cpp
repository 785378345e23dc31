// Builds and paints frames of the full-screen chat at 120x40 into a pseudo-terminal for
// transcripts of 1,000, 10,000 and 100,000 wrapped lines (plain, CJK, emoji and coloured text,
// folded and unfolded tool groups) with a live reply of 10,000 lines, at the bottom and scrolled
// up, and prints milliseconds per frame (the first frame, which wraps everything, apart).
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vyx-harness/tui/chat.h"
#include "vyx-harness/tui/frame.h"

using namespace vyx::tui;

namespace {

Block Text(BlockKind kind, std::string text) {
  Block b;
  b.kind = kind;
  b.text = std::move(text);
  return b;
}

// Adds blocks until the transcript has about n wrapped lines at 118 columns.
void Fill(Chat& chat, int n) {
  const char* samples[] = {"plain text line of a reply that is long enough to wrap once at one hundred and eighteen columns, yes indeed it is",
                           "中文的一行回复，包含一些汉字和标点符号，用来测量宽字符的折行", "emoji ✅🚀 and e\xcc\x81 combining marks",
                           "\x1b[31mcoloured\x1b[0m text"};
  int lines = 0;
  for (int i = 0; lines < n; ++i) {
    if (i % 10 == 9) {
      Block tool;
      tool.kind = BlockKind::kTool;
      tool.tool_evs = {"[tool] read a.txt", "  ok", "[tool] ls", "  a b c"};
      tool.tool_n = 2;
      tool.tool_done = true;
      tool.expanded = i % 20 == 19;
      lines += tool.expanded ? 4 : 1;
      chat.blocks.push_back(std::move(tool));
      continue;
    }
    std::string text;
    for (int j = 0; j < 5; ++j) text += std::string(samples[(i + j) % 4]) + "\n";
    lines += 6;
    chat.blocks.push_back(Text(BlockKind::kText, text));
  }
}

}  // namespace

int main() {
  int master = -1, slave = -1;
  winsize ws{40, 120, 0, 0};
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    std::perror("openpty");
    return 1;
  }
  std::thread drain([master] {
    char buf[65536];
    while (read(master, buf, sizeof buf) > 0) {
    }
  });
  for (int n : {1000, 10000, 100000}) {
    for (int scroll : {0, 5000}) {
      Chat chat;
      chat.scr = std::make_unique<vyx::term::Screen>(slave);
      if (!chat.scr->Start(false)) return 1;
      chat.width = 120;
      chat.height = 40;
      Fill(chat, n);
      chat.running = true;
      std::string live;
      for (int i = 0; i < 10000; ++i) live += "live reply line " + std::to_string(i) + "\n";
      chat.hub.Content(live);
      chat.scroll_up = scroll;
      const int frames = n >= 100000 ? 5 : 20;
      auto cold = std::chrono::steady_clock::now();
      Paint(chat, true);  // the first frame wraps every block; later ones reuse the kept lines
      double first = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold).count();
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < frames; ++i) Paint(chat, true);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
      std::printf("%6d lines + 10000 live, scroll %4d: first frame %7.2f ms, then %6.2f ms/frame\n", n, scroll, first, ms);
      chat.scr->Stop();
    }
  }
  close(slave);
  close(master);
  drain.join();
  return 0;
}
