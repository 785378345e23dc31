/*
 * Turns JSON text into protocol records, and outgoing messages into JSON text. Incoming text goes
 * through DecodeResponse, which parses it and checks the envelope; the result member stays plain
 * JSON until the decoder for the method that was called reads it. Text refused there can still be
 * matched to its call by AnswerIdOf, which scans without parsing, or be answered by
 * AnswerServerRequest when it is a request of the server's own. The functions share no state, and
 * report bad input as an error or nullopt.
 */
#include "vyx-harness/mcp/protocol.h"

#include <charconv>

#include <fmt/format.h>

namespace vyx::mcp {
namespace {

using base::Json;

// Field readers in the manner of a struct decoder: an absent or null member leaves the default,
// a member of the wrong type fails the whole record.
base::Status ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Errf("json: {} is not a string", key);
  out = it->get<std::string>();
  return base::Ok();
}

base::Status ReadBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Errf("json: {} is not a boolean", key);
  out = it->get<bool>();
  return base::Ok();
}

// Null reads as 0, as an absent member does in the callers; a string or a fraction is an error.
base::Result<int64_t> ReadInt(const Json& v, const char* key) {
  if (v.is_null()) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(v.get<uint64_t>());
  return base::Errf("json: {} is not an integer", key);
}

// Lets null through as well, so a caller must test for null before it looks up members.
base::Status RequireObject(const Json& v, const char* what) {
  if (v.is_object() || v.is_null()) return base::Ok();
  return base::Errf("json: {} is not an object", what);
}

// Null gives a tool with an empty name. One member of the wrong type fails the tool, and with it
// the whole list in DecodeListToolsResult.
base::Result<Tool> DecodeTool(const Json& v) {
  Tool t;
  VYX_RETURN_IF_ERROR(RequireObject(v, "tool"));
  if (v.is_null()) return t;
  VYX_RETURN_IF_ERROR(ReadString(v, "name", t.name));
  VYX_RETURN_IF_ERROR(ReadString(v, "description", t.description));
  if (auto it = v.find("inputSchema"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Errf("json: inputSchema is not an object");
    t.input_schema = *it;
  }
  if (auto it = v.find("annotations"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Errf("json: annotations is not an object");
    ToolAnnotations a;
    VYX_RETURN_IF_ERROR(ReadString(*it, "title", a.title));
    VYX_RETURN_IF_ERROR(ReadBool(*it, "readOnlyHint", a.read_only_hint));
    // Read by hand, since ReadBool could not tell an absent hint from false: the optional stays
    // empty when the server says nothing.
    if (auto d = it->find("destructiveHint"); d != it->end() && !d->is_null()) {
      if (!d->is_boolean()) return base::Errf("json: destructiveHint is not a boolean");
      a.destructive_hint = d->get<bool>();
    }
    t.annotations = a;
  }
  return t;
}

}  // namespace

bool IsAcceptedProtocolVersion(const std::string& version) {
  // Empty is what DecodeInitializeResult leaves when the server names no version.
  return version.empty() || version == "2024-11-05" || version == "2025-03-26" ||
         version == "2025-06-18";
}

base::Error RpcErrorToError(const RpcError& e) {
  std::string text = fmt::format("mcp: jsonrpc error {}: {}", e.code, e.message);
  if (!e.data.empty()) text += " (" + e.data + ")";
  // The record travels along as payload, so a caller can test the code without parsing the text.
  return base::Error(std::move(text)).WithPayload(e);
}

base::Result<RpcResponse> DecodeResponse(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Err(parsed.error());
  return DecodeResponseValue(*parsed);
}

namespace {

// A cursor over an answer's text that may not be valid JSON: it never reads past the end, and
// passes over a value by counting brackets rather than descending into it, so any depth costs one
// pass.
struct Cursor {
  std::string_view s;
  size_t at = 0;

  bool AtEnd() const { return at >= s.size(); }
  char Peek() const { return AtEnd() ? '\0' : s[at]; }
  // When only blanks are left, find_first_not_of gives npos and the minimum turns that into the
  // end of the text.
  void Blank() { at = std::min(s.size(), s.find_first_not_of(" \t\n\r", at)); }
  // Past the string literal that starts here (to the end when it is not closed).
  void Quoted() {
    while (++at < s.size() && s[at] != '"') {
      // Skips the escaped character, so that \" does not end the literal. A backslash at the very
      // end can push the position past the text; the minimum below brings it back.
      if (s[at] == '\\') ++at;
    }
    at = std::min(s.size(), at + 1);
  }
  // The text of the value that starts here, up to the comma or bracket that ends it.
  std::string_view Value() {
    // Brackets are counted without matching their kinds. For [1,{"a":2}],"x" the depth goes 1, 2,
    // 1, 0 and the cursor stops on the comma behind the array; commas inside are passed over
    // because the depth is not 0.
    size_t from = at, depth = 0;
    while (!AtEnd()) {
      char c = s[at];
      if (c == '"') {
        Quoted();
        if (depth == 0) break;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // This bracket closes the enclosing object, so it is left for the caller and is not part
        // of the value.
        if (depth == 0) break;
        if (--depth == 0) {
          ++at;
          break;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        break;
      }
      ++at;
    }
    return s.substr(from, at - from);
  }
};

}  // namespace

std::optional<int64_t> AnswerIdOf(std::string_view text) {
  Cursor c{text};
  c.Blank();
  if (c.Peek() != '{') return std::nullopt;
  ++c.at;
  // The scan stops at the first thing that does not fit and keeps the id found so far. For
  // {"id":7,"result":[[[ the id is read as 7, the unclosed value runs to the end of the text, no
  // comma follows, and 7 is returned.
  std::optional<int64_t> id;
  while (true) {
    c.Blank();
    if (c.Peek() != '"') break;
    size_t key_at = c.at;
    c.Quoted();
    std::string_view key = text.substr(key_at, c.at - key_at);
    c.Blank();
    if (c.Peek() != ':') break;
    ++c.at;
    c.Blank();
    std::string_view value = c.Value();
    // Keys are compared with their quotes, as they stand in the text. A "method" behind the id
    // still withdraws it, which is why the scan goes on after an id is found.
    if (key == "\"method\"") return std::nullopt;
    if (key == "\"id\"") {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value: 1.5 stops at the point and "7" fails on its quote,
      // so both give no id. If the id is repeated, the last one counts.
      id = ec == std::errc() && end == value.data() + value.size() ? std::optional<int64_t>(n) : std::nullopt;
    }
    c.Blank();
    if (c.Peek() != ',') break;
    ++c.at;
  }
  return id;
}

base::Result<RpcResponse> DecodeResponseValue(const Json& v) {
  if (!v.is_object()) return base::Errf("json: message is not an object");
  RpcResponse r;
  std::string jsonrpc;
  VYX_RETURN_IF_ERROR(ReadString(v, "jsonrpc", jsonrpc));
  VYX_RETURN_IF_ERROR(ReadString(v, "method", r.method));
  if (auto it = v.find("id"); it != v.end()) {
    VYX_ASSIGN_OR_RETURN(r.id, ReadInt(*it, "id"));
  }
  // A result that is present but null is kept as a JSON null, distinct from an absent one; the
  // result decoders turn it into a default record.
  if (auto it = v.find("result"); it != v.end()) r.result = *it;
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Errf("json: error is not an object");
    RpcError e;
    if (auto c = it->find("code"); c != it->end()) {
      VYX_ASSIGN_OR_RETURN(e.code, ReadInt(*c, "code"));
    }
    VYX_RETURN_IF_ERROR(ReadString(*it, "message", e.message));
    // Kept as JSON text, so data of any shape fits the string; a string value keeps its quotes.
    if (auto d = it->find("data"); d != it->end() && !d->is_null()) e.data = base::WriteJson(*d);
    r.error = std::move(e);
  }
  return r;
}

std::optional<std::string> AnswerServerRequest(std::string_view text) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto method = parsed->find("method");
  auto id = parsed->find("id");
  // Without a usable id the message is a notification or an answer, and neither may be replied to.
  if (method == parsed->end() || !method->is_string() || id == parsed->end() || id->is_null()) return std::nullopt;
  base::OrderedJson reply = base::OrderedJson::object();
  reply["jsonrpc"] = "2.0";
  // Copied back as it came, so a string id works here although DecodeResponse accepts integers
  // only.
  reply["id"] = *id;
  const std::string name = method->get<std::string>();
  if (name == "ping") {
    reply["result"] = base::OrderedJson::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found: " + name + " is not supported by this client"}};
  }
  return base::WriteJson(reply);
}

std::string EncodeRequest(std::optional<int64_t> id, const std::string& method,
                          const std::optional<base::OrderedJson>& params) {
  base::OrderedJson msg = base::OrderedJson::object();
  msg["jsonrpc"] = "2.0";
  // The missing id is what marks a notification: the receiver sends no answer to it.
  if (id) msg["id"] = *id;
  msg["method"] = method;
  if (params) msg["params"] = *params;
  return base::WriteJson(msg);
}

base::Result<InitializeResult> DecodeInitializeResult(const Json& v) {
  InitializeResult r;
  VYX_RETURN_IF_ERROR(RequireObject(v, "initialize result"));
  if (v.is_null()) return r;
  VYX_RETURN_IF_ERROR(ReadString(v, "protocolVersion", r.protocol_version));
  if (auto it = v.find("serverInfo"); it != v.end() && !it->is_null()) {
    VYX_RETURN_IF_ERROR(RequireObject(*it, "serverInfo"));
    VYX_RETURN_IF_ERROR(ReadString(*it, "name", r.server_info.name));
    VYX_RETURN_IF_ERROR(ReadString(*it, "version", r.server_info.version));
  }
  return r;
}

base::Result<ListToolsResult> DecodeListToolsResult(const Json& v) {
  ListToolsResult r;
  VYX_RETURN_IF_ERROR(RequireObject(v, "tools/list result"));
  if (v.is_null()) return r;
  if (auto it = v.find("tools"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Errf("json: tools is not an array");
    // The server's order is kept and names are not compared, so duplicates remain in the list.
    for (const auto& item : *it) {
      VYX_ASSIGN_OR_RETURN(auto tool, DecodeTool(item));
      r.tools.push_back(std::move(tool));
    }
  }
  VYX_RETURN_IF_ERROR(ReadString(v, "nextCursor", r.next_cursor));
  return r;
}

base::Result<CallResult> DecodeCallResult(const Json& v) {
  CallResult r;
  VYX_RETURN_IF_ERROR(RequireObject(v, "tools/call result"));
  if (v.is_null()) return r;
  if (auto it = v.find("content"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Errf("json: content is not an array");
    for (const auto& item : *it) {
      VYX_RETURN_IF_ERROR(RequireObject(item, "content"));
      Content c;
      // A null part is still added, with empty fields, so the number and order of parts match the
      // server's array. The type is not checked here; unknown ones pass through to the caller.
      if (item.is_object()) {
        VYX_RETURN_IF_ERROR(ReadString(item, "type", c.type));
        VYX_RETURN_IF_ERROR(ReadString(item, "text", c.text));
        VYX_RETURN_IF_ERROR(ReadString(item, "mimeType", c.mime_type));
        VYX_RETURN_IF_ERROR(ReadString(item, "data", c.data));
      }
      r.content.push_back(std::move(c));
    }
  }
  // An absent flag leaves false. A tool's own failure arrives this way, inside a successful
  // answer, and not as an RpcError.
  VYX_RETURN_IF_ERROR(ReadBool(v, "isError", r.is_error));
  return r;
}

}  // namespace vyx::mcp
