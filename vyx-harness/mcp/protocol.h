// Wire records of the tool-server protocol as this client reads and writes them, and the JSON-RPC
// error that a server can answer with. Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vyx::mcp {

// The protocol version this client offers, and the client's identity.
inline constexpr char kProtocolVersion[] = "2025-06-18";
inline constexpr char kClientName[] = "vyx-harness";
inline constexpr char kClientVersion[] = "1.0";

// True for the versions a server may answer with: "2024-11-05", "2025-03-26", "2025-06-18", "".
bool IsAcceptedProtocolVersion(const std::string& version);

// A server's (or this client's) identity.
struct ServerInfo {
  std::string name;
  std::string version;  // omitted when empty
};

struct InitializeResult {
  std::string protocol_version;
  mcp::ServerInfo server_info;
};

struct ToolAnnotations {
  std::string title;
  bool read_only_hint = false;
  std::optional<bool> destructive_hint;
};

// One tool as the server lists it.
struct Tool {
  std::string name;
  std::string description;
  std::optional<base::Json> input_schema;  // a JSON object; nullopt when absent
  std::optional<ToolAnnotations> annotations;
};

// One content part of a tool result ("text", "image", ...). `data` is standard base64.
struct Content {
  std::string type;
  std::string text;
  std::string mime_type;
  std::string data;
};

struct CallResult {
  std::vector<Content> content;
  bool is_error = false;
};

// A JSON-RPC error answer. It travels as the payload of a base::Error whose text is
// "mcp: jsonrpc error CODE: MESSAGE" followed by " (DATA)" when data is present.
struct RpcError {
  int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON text, empty when absent
};
base::Error RpcErrorToError(const RpcError& e);

// One incoming message. `method` is set only for messages the server sends of its own accord.
// `result` is nullopt when the member is absent.
struct RpcResponse {
  int64_t id = 0;
  std::optional<base::Json> result;
  std::optional<RpcError> error;
  std::string method;
};

// Decodes one incoming message; fails for text that is not such a record (an id that is not an
// integer included).
base::Result<RpcResponse> DecodeResponse(std::string_view text);
base::Result<RpcResponse> DecodeResponseValue(const base::Json& value);
// The integer id of an answer that DecodeResponse refused (too deep, not JSON after its id, ...),
// read from the members of the top-level object without decoding their values; nullopt for text
// that does not start as an object, has no such id, or carries a "method" (a server's own request).
// Lets the call that waits for it fail at once instead of at its time-out.
std::optional<int64_t> AnswerIdOf(std::string_view text);

// The answer to a request that the server sends of its own accord, given at once: an empty result
// to "ping", and to any other method the JSON-RPC error -32601 (method not found), since this
// client offers no capabilities (sampling, roots, elicitation). nullopt for a message that is no
// such request: an answer, a notification, text that is not a JSON object.
std::optional<std::string> AnswerServerRequest(std::string_view text);

// Encodes a request (with id) or a notification (id nullopt); params are left out when nullopt.
std::string EncodeRequest(std::optional<int64_t> id, const std::string& method,
                          const std::optional<base::OrderedJson>& params);

// Decoders of the result records; they fail on a value of the wrong shape (null included).
base::Result<InitializeResult> DecodeInitializeResult(const base::Json& v);
struct ListToolsResult {
  std::vector<Tool> tools;
  std::string next_cursor;
};
base::Result<ListToolsResult> DecodeListToolsResult(const base::Json& v);
base::Result<CallResult> DecodeCallResult(const base::Json& v);

}  // namespace vyx::mcp
