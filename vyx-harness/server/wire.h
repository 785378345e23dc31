// The server's own records of the Responses interface: the response resource (also the content of
// a stored response snapshot), token usage, the stream event, the bodies of the create and compact
// requests and the compaction answer, and the error body. Plain values.
//
// JSON: ToJson writes each record with its keys in their fixed order (write it with
// base::WriteJson), as the record's field table in wire.cpp lists them (base/json_record.h). Per key: "always" written; "omitted when empty" (empty text, zero, false, empty
// list, absent); "null when absent" (an unset optional is written as null: "tools" null tells "no
// tools key" from []). Raw fields keep the sender's JSON text and are written back as it was
// (compacted); an empty raw field reads as absent. FromJson reads the same keys from JSON text,
// ignoring unknown keys; an absent key or null leaves a field empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vyx-harness/ors/records.h"

namespace vyx::server {

// format (always; written as {"type": format}, the object standard clients type it as; read from
// that object or from a plain text of older snapshots), verbosity (omitted when empty; never set).
struct TextConfig {
  std::string format;
  std::string verbosity;

  bool operator==(const TextConfig&) const = default;
};

// The details of one side of the usage. Standard clients type every count as present, so the input
// side always carries cached_tokens and cache_write_tokens (0: not counted here), the output side
// reasoning_tokens; the reader takes either side's keys.
struct UsageTokenKind {
  int64_t cached_tokens = 0;
  int64_t reasoning_tokens = 0;

  bool operator==(const UsageTokenKind&) const = default;
};

// The tokens of one turn: the three counts always, the two details null when absent (the server
// sets both on every usage).
struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
  std::optional<UsageTokenKind> input_tokens_details;
  std::optional<UsageTokenKind> output_tokens_details;

  bool operator==(const Usage&) const = default;
};

// One entry of a request's "tools", echoed in the response: type and name always, description
// and parameters (a JSON object) omitted when empty.
struct ToolParam {
  std::string type;
  std::string name;
  std::string description;
  base::Json parameters;  // null when absent

  bool operator==(const ToolParam&) const = default;
};

// The response object: body of create and retrieve answers, payload of response events, content
// of a snapshot file. Keys in this order; notes as in the file comment.
struct ResponseResource {
  std::string id;                                     // always
  std::string object = "response";                    // always
  int64_t created_at = 0;                             // always; Unix seconds
  std::optional<int64_t> completed_at;                // null when absent
  std::string status;                                 // always
  std::optional<ors::IncompleteDetails> incomplete_details;  // null when absent
  std::optional<ors::Error> error;                    // null when absent
  std::string model;                                  // always
  std::string previous_response_id;                   // always
  std::optional<std::string> instructions;            // null when absent
  std::vector<ors::Item> output;                      // always; [] when none
  // tools, tool_choice and parallel_tool_calls are typed as always set by standard clients: absent,
  // they are written as [], "auto" and true (what the turn then runs with).
  std::optional<std::vector<ToolParam>> tools;        // [] when absent
  std::string tool_choice;                            // raw; "auto" when absent
  std::string truncation;                             // always
  std::optional<bool> parallel_tool_calls;            // true when absent
  std::optional<TextConfig> text;                     // null when absent
  std::optional<double> temperature;                  // null when absent
  std::optional<double> top_p;                        // null when absent
  std::string reasoning;                              // raw; null when absent
  std::optional<Usage> usage;                         // null when absent
  std::optional<int64_t> max_output_tokens;           // null when absent
  std::optional<int64_t> max_tool_calls;              // null when absent
  std::optional<bool> store;                          // null when absent
  std::optional<bool> background;                     // null when absent
  std::string service_tier;                           // always
  std::optional<std::map<std::string, std::string>> metadata;  // null when absent
  std::string safety_identifier;                      // always
  std::string prompt_cache_key;                       // always
  std::string session_id;                             // "vyx:session_id", omitted when empty
  std::vector<ors::ArtifactMeta> artifacts;           // "vyx_artifacts", omitted when empty
  // Written only when set (a stream's terminal response): the text of the output's messages, as
  // standard clients' stream helpers read the answer from their final response.
  std::optional<std::string> output_text;

  bool operator==(const ResponseResource&) const = default;
};

// The "output_text" parts of the response's message items, joined without separator.
std::string OutputText(const ResponseResource& r);

// One server-sent stream event: type and sequence_number always, every other key omitted when
// empty or absent. The indexes are written whenever set, 0 included: standard clients index their
// snapshot with them and fail on a missing one. An "error" event also carries its error's code,
// message and param at the top level, where the standard error event has them.
struct Event {
  std::string type;
  int64_t sequence_number = 0;
  std::optional<ResponseResource> response;
  std::optional<int64_t> output_index;
  std::optional<ors::Item> item;
  std::string item_id;
  std::optional<int64_t> content_index;
  std::optional<ors::ContentPart> part;
  std::string delta;
  std::string text;
  std::optional<int64_t> summary_index;
  std::optional<ors::Error> error;
  std::string kind;
  std::string detail;
  std::optional<ors::IncompleteDetails> vyx_input;
  bool logprobs = false;  // an empty "logprobs" list (the answer-text events of standard clients)
};

// Whether an event type is one of this server's own ("vyx:..."), sent only to a client that asks.
bool IsExtensionEvent(std::string_view type);

// The "reasoning" object of a create request: effort (omitted when empty).
struct ReasoningParam {
  std::string effort;

  bool operator==(const ReasoningParam&) const = default;
};

// The "vyx:session" object of a create request: the settings of a new conversation.
struct VyxSessionConfig {
  std::string policy;
  std::optional<bool> auto_approve;
  std::string system_prompt;
  std::string host_context;
  std::string default_skill;
  int max_steps = 0;
  std::vector<std::string> disabled_tools;
  std::string workspace;

  bool operator==(const VyxSessionConfig&) const = default;
};

// The body of POST /v1/responses. input, tool_choice and each "vyx:history" message are raw.
// Written with every key (optionals as null), in this order.
struct CreateRequest {
  std::string model;
  std::string input;
  std::optional<std::string> instructions;
  std::string previous_response_id;
  std::optional<std::vector<ToolParam>> tools;  // absent or null: nullopt; [] an empty list
  std::string tool_choice;
  std::vector<std::string> include;
  std::optional<std::map<std::string, std::string>> metadata;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<bool> parallel_tool_calls;
  bool stream = false;
  bool background = false;
  std::optional<int64_t> max_output_tokens;
  std::optional<int64_t> max_tool_calls;
  std::string safety_identifier;
  std::string prompt_cache_key;
  std::string truncation;
  std::optional<ReasoningParam> reasoning;
  std::optional<bool> store;
  std::string service_tier;
  std::optional<VyxSessionConfig> session;  // "vyx:session"
  std::vector<std::string> history;         // "vyx:history"
  bool events = false;                      // "vyx_events": the stream carries the "vyx:" events
  std::string conversation;                 // raw: the conversation to continue, an id or {"id"}
  std::string text;                         // raw: {"format": {"type"}, "verbosity"}

  bool operator==(const CreateRequest&) const = default;
};

// The body of POST /v1/responses/compact; input is raw. Every key written, in this order.
struct CompactRequest {
  std::string model;
  std::string input;
  std::string previous_response_id;
  std::optional<std::string> instructions;
  std::string prompt_cache_key;

  bool operator==(const CompactRequest&) const = default;
};

// The answer of the compaction route: id ("cmp_" and 16 hex digits), object
// "response.compaction", output, created_at (Unix seconds), usage (null when absent).
struct CompactResource {
  std::string id;
  std::string object = "response.compaction";
  std::vector<ors::Item> output;
  int64_t created_at = 0;
  std::optional<Usage> usage;
};

// {"error": Error}: the body of every error answer.
struct ErrorBody {
  ors::Error error;
};

base::OrderedJson ToJson(const TextConfig& config);
base::OrderedJson ToJson(const Usage& usage);
base::OrderedJson ToJson(const ToolParam& tool);
base::OrderedJson ToJson(const ResponseResource& response);
base::OrderedJson ToJson(const Event& event);
base::OrderedJson ToJson(const ReasoningParam& reasoning);
base::OrderedJson ToJson(const VyxSessionConfig& config);
base::OrderedJson ToJson(const CreateRequest& request);
base::OrderedJson ToJson(const CompactRequest& request);
base::OrderedJson ToJson(const CompactResource& resource);
base::OrderedJson ToJson(const ErrorBody& body);

base::Status FromJson(std::string_view text, TextConfig* out);
base::Status FromJson(std::string_view text, UsageTokenKind* out);
base::Status FromJson(std::string_view text, Usage* out);
base::Status FromJson(std::string_view text, ToolParam* out);
base::Status FromJson(std::string_view text, ResponseResource* out);
base::Status FromJson(std::string_view text, ReasoningParam* out);
base::Status FromJson(std::string_view text, VyxSessionConfig* out);
base::Status FromJson(std::string_view text, CreateRequest* out);
base::Status FromJson(std::string_view text, CompactRequest* out);

}  // namespace vyx::server
