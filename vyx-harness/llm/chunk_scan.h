// Reading of one stream chunk. Providers send one small JSON object per delta; building a full
// JSON tree for each costs more than the rest of the stream handling together, so the usual shape
// is read straight into a StreamChunk. Anything unusual (an error member, a value of an unexpected
// kind, invalid JSON) is left to the general reader over the parsed tree. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "vyx-harness/llm/message.h"

namespace vyx::llm {

struct ToolFragment {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;

  bool operator==(const ToolFragment&) const = default;
};

// One decoded chunk of a streamed reply: only the first choice counts. The texts of the delta
// (content, reasoning, tool-call names and arguments) may end or begin with part of a character
// that the next or previous delta completes, as ScanChunk keeps them (base::utf8::PieceJoiner
// joins them); every other text is valid UTF-8.
struct StreamChunk {
  std::optional<UsageInfo> usage;
  bool has_choice = false;
  std::string finish_reason;
  std::string content;
  std::string reasoning_content;
  std::string reasoning;
  std::vector<ToolFragment> tool_calls;

  bool operator==(const StreamChunk&) const = default;
};

// The chunk when the payload is a well-formed JSON object of the usual shape without an "error"
// member; nullopt means "use the general reader", never "invalid". The delta's texts are kept as
// sent: invalid bytes stay, and an escaped surrogate without its other half ("\ud83d" at the end
// of one delta, "\ude00" at the start of the next) stays in its three-byte form.
std::optional<StreamChunk> ScanChunk(std::string_view payload);

// The general reader: the chunk of a parsed payload, nullopt when it does not have the chunk's
// shape (the caller handles an "error" member first). Its texts are all valid UTF-8 (the parser
// replaced what it could not read). Where both readers give a chunk, they give the same one once
// the delta's texts are joined (each through a PieceJoiner of its own); of repeated keys the last
// counts.
std::optional<StreamChunk> ChunkFromJson(const base::Json& payload);

}  // namespace vyx::llm
