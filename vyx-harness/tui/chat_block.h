// One entry of the full-screen chat's transcript, and the two operations that keep the
// transcript. Owned by the event-loop task; not thread-safe.
#pragma once

#include <string>
#include <vector>

namespace vyx::tui {

enum class BlockKind : int {
  kText = 0,   // the user's line ("> " and the text) and assistant replies; plain
  kInfo = 1,   // banner, notices, confirmations; an empty one is a blank separator; dim
  kError = 2,  // errors; red
  kThink = 3,  // reasoning, folded to a one-line summary in text; dim
  kTool = 4,   // a tool group: consecutive tool call and result lines; dim
};

struct Block {
  BlockKind kind = BlockKind::kText;
  std::string text;
  std::string think;                  // the full reasoning of a thinking block
  std::vector<std::string> tool_evs;  // the lines of a tool group
  int tool_n = 0;                     // lines of the group that begin with "[tool] "
  bool tool_done = false;             // the tool group is closed
  bool expanded = false;              // a thinking block or tool group is unfolded

  bool operator==(const Block&) const = default;
};

}  // namespace vyx::tui
