#include "vyx-harness/tui/chat.h"

#include "vyx-harness/tui/forms.h"

#include <utility>

namespace vyx::tui {

std::function<Time()> now_func = [] { return std::chrono::steady_clock::now(); };

Chat::Chat() = default;
Chat::~Chat() = default;

void Chat::AddBlock(Block b) {
  if (b.kind == BlockKind::kThink) CloseToolGroup();
  blocks.push_back(std::move(b));
  scroll_up = 0;
}

void Chat::CloseToolGroup() {
  if (!blocks.empty() && blocks.back().kind == BlockKind::kTool) blocks.back().tool_done = true;
}

}  // namespace vyx::tui
