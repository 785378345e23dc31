// The records of the Responses interface that the desktop's web interface reads as well: output
// items and their content parts, the input items of a create request, errors and the details of
// an incomplete response. Plain values.
//
// JSON: ToJson gives each record with its keys in their fixed order (write it with
// base::WriteJson), as each record's field table in records.cpp lists them (base/json_record.h);
// keys marked "omitted when empty" are left out when empty, zero or false.
// FromJson reads the same keys from JSON text: unknown keys are ignored, absent keys and null leave
// a field empty, and "raw" fields keep their value exactly as written (null included).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vyx::ors {

// One part of an item's content or of a reasoning summary. "type" always; "text" always for the
// text types ("text", "input_text", "output_text", "summary_text"), since standard clients append
// a stream's deltas to the text of the part that opened it; an "output_text" part also carries an
// empty "annotations" list, which standard clients type as always present; the rest omitted when
// empty. The server
// writes the types "output_text", "summary_text" and "input_text"; requests carry "text",
// "input_text", "output_text" and "input_image" (with a data URL in image_url).
struct ContentPart {
  std::string type;
  std::string text;
  std::string refusal;    // never set by the server
  std::string image_url;
  std::string detail;     // read and ignored

  bool operator==(const ContentPart&) const = default;
};

// One output item of a response: "message", "reasoning", "vyx:tool_call", "function_call" or
// "compaction". "type" and "id" always, "arguments" on a "function_call" item (standard clients
// parse it even when the model sent none), "content" on a "message" and "summary" on a
// "reasoning" item (a stream adds them empty and appends their parts); the rest omitted when empty.
struct Item {
  std::string type;
  std::string id;
  std::string status;
  std::string role;
  std::vector<ContentPart> content;
  std::string call_id;
  std::string name;
  std::string arguments;    // a "function_call" item's argument JSON text
  std::string input;        // a "vyx:tool_call" item's argument JSON text
  std::string output_text;  // the tool's output
  std::string err;          // the tool's error text
  std::string agent_id;
  std::string label;
  std::string fc_output;    // never set
  std::vector<ContentPart> summary;
  std::string encrypted_content;

  bool operator==(const Item&) const = default;
};

// One element of the list form of a create request's "input". Every key but "type" is omitted
// when empty. content and output are raw JSON (a string or a list of content parts); answers is
// absent when the key was absent or null.
struct InputItem {
  std::string type;
  std::string role;
  std::string content;  // raw
  std::string status;
  std::string call_id;
  std::string name;
  std::string arguments;
  std::string output;   // raw
  std::vector<ContentPart> summary;
  std::optional<std::map<std::string, base::Json>> answers;
  bool approved = false;
  std::string feedback;
  bool dismiss = false;

  bool operator==(const InputItem&) const = default;
};

// An error of a response, of a stream or of an error answer; every key always written. code and
// param are raw JSON; empty is written as null. The server's code is always null and its param
// the name of the request field at fault as a JSON string, or null.
struct Error {
  std::string type;  // "invalid_request", "not_found", "server_error" or "model_error"
  std::string code;
  std::string message;
  std::string param;

  // An error with a null code and the param text as a JSON string (null when empty).
  static Error Make(std::string type, std::string message, std::string_view param = "");
  bool operator==(const Error&) const = default;
};

// One pending interaction of a paused turn; every key always written.
struct IncompleteRequest {
  std::string call_id;
  std::string name;
  std::string kind;  // "function", "question" or "tool_approval"
  std::string arguments;

  bool operator==(const IncompleteRequest&) const = default;
};

// Why a response is incomplete: reason "vyx:input_required" or "max_tool_calls" (always), and the
// pending interactions of a paused turn (omitted when empty).
struct IncompleteDetails {
  std::string reason;
  std::vector<IncompleteRequest> vyx_requests;

  bool operator==(const IncompleteDetails&) const = default;
};

// An artifact of a response; every key omitted when empty.
struct ArtifactMeta {
  std::string ref;
  std::string sha256;
  std::vector<std::string> files;
  std::string error;

  bool operator==(const ArtifactMeta&) const = default;
};

base::OrderedJson ToJson(const ContentPart& part);
base::OrderedJson ToJson(const Item& item);
base::OrderedJson ToJson(const InputItem& item);
base::OrderedJson ToJson(const Error& error);
base::OrderedJson ToJson(const IncompleteRequest& request);
base::OrderedJson ToJson(const IncompleteDetails& details);
base::OrderedJson ToJson(const ArtifactMeta& meta);

base::Status FromJson(std::string_view text, ContentPart* out);
base::Status FromJson(std::string_view text, Item* out);
base::Status FromJson(std::string_view text, InputItem* out);
base::Status FromJson(std::string_view text, Error* out);
base::Status FromJson(std::string_view text, IncompleteRequest* out);
base::Status FromJson(std::string_view text, IncompleteDetails* out);
base::Status FromJson(std::string_view text, ArtifactMeta* out);

}  // namespace vyx::ors
