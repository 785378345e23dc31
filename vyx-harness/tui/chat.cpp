/*
 * Feeds the chat's event loop with messages and grows its transcript, where a thinking block ends
 * the tool group before it.
 */
#include "vyx-harness/tui/chat.h"

#include "vyx-harness/tui/forms.h"

#include <utility>

namespace vyx::tui {

std::function<Time()> now_func = [] { return std::chrono::steady_clock::now(); };

Block LineBlock(BlockKind kind, std::string text) {
  Block b;
  b.kind = kind;
  b.text = std::move(text);
  return b;
}

base::Status Post(Events& events, base::Chan<char>* wake, const base::Context& ctx, Message m) {
  // Queued before the wake-up, so that a loop roused by it finds the message.
  base::Status sent = events.Send(ctx, std::move(m));
  if (sent && wake != nullptr) (void)wake->TrySend(0);  // full: a wake-up is already pending
  return sent;
}

// Defined here because destroying the unique_ptr members needs the full Popup and AskForm types,
// which the header only declares.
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
