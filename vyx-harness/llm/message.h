// Chat records shared by the whole harness: messages with their content parts and tool calls, tool
// definitions offered to a model, model-list entries, provider usage counts and the statistics
// snapshot that front ends show. Plain values without locks; their owner guards them.
//
// JSON: ToJson gives the wire form (records with keys in their fixed order, built as OrderedJson;
// write them with base::WriteJson), as each record's field table in message.cpp lists them
// (base/json_record.h). FromJson reads the same keys; unknown keys are ignored and null reads as
// empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vyx::llm {

// The image of an "image_url" part. Callers pass data URLs: "data:" + media type + ";base64," + data.
struct ImageUrl {
  std::string url;

  bool operator==(const ImageUrl&) const = default;
};

// One content part: "text" or "image_url".
struct Part {
  std::string type;
  std::string text;                   // left out of JSON when empty
  std::optional<ImageUrl> image_url;  // left out of JSON when absent

  bool operator==(const Part&) const = default;
};

// A part of type "text" with that text.
Part TextPart(std::string text);
// A part of type "image_url" whose image URL is `url`.
Part ImagePart(std::string url);

struct FunctionCall {
  std::string name;
  std::string arguments;  // the JSON argument object as text, passed through as received

  bool operator==(const FunctionCall&) const = default;
};

// One call requested by the model. Calls that the client assembles have type "function".
struct ToolCall {
  std::string id;
  std::string type;
  FunctionCall function;

  const std::string& Name() const { return function.name; }
  const std::string& Arguments() const { return function.arguments; }
  bool operator==(const ToolCall&) const = default;
};

// One chat message. Reasoning and finish_reason are kept for display and for saved sessions but
// are never sent to a provider.
struct Message {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<Part> content_parts;  // when present it replaces `content` on the wire
  std::string reasoning;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;  // on a "tool" message: the call it answers
  std::string name;          // optional author name
  std::string finish_reason;

  // The content when not empty, else "<ROLE parts=N>".
  std::string String() const;
  bool operator==(const Message&) const = default;
};

// Room for the message written as JSON (the wire form or a saved record): its texts, a quarter more
// for escapes, and the keys. A writer reserves it; room left unused costs only address space.
size_t WrittenSizeHint(const Message& message);

// A tool definition offered to the model. `parameters` is the JSON schema of the arguments.
struct Tool {
  std::string name;
  std::string description;
  base::Json parameters;  // a generic object: its keys are written sorted

  bool operator==(const Tool&) const = default;
};

// One entry of a provider's model list; ctx_len is 0 when the provider does not state one.
struct ModelInfo {
  std::string id;
  int64_t ctx_len = 0;

  bool operator==(const ModelInfo&) const = default;
};

// Streamed tool-call progress: the call's index in the reply, and its id, name and argument text
// accumulated so far (never the fragment alone).
using ToolArgsHook = std::function<void(int index, const std::string& id, const std::string& name,
                                        const std::string& arguments)>;

// The usage record of a provider reply.
struct UsageInfo {
  struct PromptTokensDetails {
    int64_t cached_tokens = 0;
    bool operator==(const PromptTokensDetails&) const = default;
  };
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  std::optional<PromptTokensDetails> prompt_tokens_details;

  bool operator==(const UsageInfo&) const = default;
};

// A copy of one client's statistics. Its JSON keys are the field names below as written
// ("Rounds", "LLMTime", ...), read by the web interface; durations are whole nanoseconds.
struct StatsSnapshot {
  int64_t rounds = 0;
  std::chrono::nanoseconds llm_time{0};
  std::chrono::nanoseconds first_token_avg{0};
  std::chrono::nanoseconds generation_time{0};
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t cached_tokens = 0;
  bool usage_seen = false;
  int64_t cache_pct = -1;  // -1: unknown; readers show it only when >= 0
  int64_t last_prompt_tokens = 0;
  int64_t last_completion_tokens = 0;

  // Completion tokens per second of generation time, rounded down; 0 when either is not positive.
  int64_t TokPerSec() const;
  bool operator==(const StatsSnapshot&) const = default;
};

// ---- JSON ----

base::OrderedJson ToJson(const ImageUrl& image);
base::OrderedJson ToJson(const Part& part);  // "type", "text", "image_url"
base::OrderedJson ToJson(const FunctionCall& call);  // "name", "arguments"
base::OrderedJson ToJson(const ToolCall& call);      // "id", "type", "function"
// The wire form: "role", "content", "tool_calls", "tool_call_id", "name" (empty ones left out
// except "role"); with content parts, "content" holds the parts and every key (nested tool-call
// keys included) comes out sorted. Reasoning and finish reason are never written.
base::OrderedJson ToJson(const Message& message);
// base::WriteJson(ToJson(message)) appended to `out`, byte for byte, without building the tree: a
// request holds every text of the conversation, and a tree of it would be one more copy of each.
void AppendWire(std::string& out, const Message& message);
base::OrderedJson ToJson(const Tool& tool);  // "name", "description", "parameters"
base::OrderedJson ToJson(const ModelInfo& info);  // "id", "ctxLen"
base::OrderedJson ToJson(const UsageInfo::PromptTokensDetails& details);  // "cached_tokens"
base::OrderedJson ToJson(const UsageInfo& usage);
base::OrderedJson ToJson(const StatsSnapshot& snapshot);

// Readers. A value of the wrong kind is an error ("content" that is not a string included).
base::Result<Part> PartFromJson(const base::Json& json);
base::Result<ToolCall> ToolCallFromJson(const base::Json& json);
// Reads "role", "content", "tool_calls", "tool_call_id", "name"; never parts, reasoning or finish.
base::Result<Message> MessageFromJson(const base::Json& json);
base::Result<Tool> ToolFromJson(const base::Json& json);
base::Result<UsageInfo> UsageFromJson(const base::Json& json);
base::Result<StatsSnapshot> StatsSnapshotFromJson(const base::Json& json);

}  // namespace vyx::llm
