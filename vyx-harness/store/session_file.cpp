#include "vyx-harness/store/session_file.h"

#include <fmt/format.h>

#include "base/json.h"

namespace vyx::store {

using base::Json;
using base::OrderedJson;

namespace {

OrderedJson MessageRecord(const llm::Message& m) {
  OrderedJson j = OrderedJson::object();
  j["role"] = m.role;
  if (!m.content.empty()) j["content"] = m.content;
  if (!m.content_parts.empty()) {
    OrderedJson parts = OrderedJson::array();
    for (const llm::Part& p : m.content_parts) parts.push_back(llm::ToJson(p));
    j["content_parts"] = std::move(parts);
  }
  if (!m.reasoning.empty()) j["reasoning"] = m.reasoning;
  if (!m.tool_calls.empty()) {
    OrderedJson calls = OrderedJson::array();
    for (const llm::ToolCall& c : m.tool_calls) calls.push_back(llm::ToJson(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.name.empty()) j["name"] = m.name;
  return j;
}

// Reads obj[key] as text when present and not null.
base::Status ReadText(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Errf("{}: expected a string, got {}", key, it->type_name());
  *out = it->get<std::string>();
  return base::Ok();
}

// The list at obj[key] (absent and null give an empty one).
base::Result<const Json*> ReadList(const Json& obj, const char* key) {
  static const Json kEmpty = Json::array();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return base::Errf("{}: expected a list, got {}", key, it->type_name());
  return &*it;
}

base::Result<llm::Message> ReadRecord(const Json& j) {
  if (j.is_null()) return llm::Message{};
  if (!j.is_object()) return base::Errf("messages: expected an object, got {}", j.type_name());
  llm::Message m;
  VYX_RETURN_IF_ERROR(ReadText(j, "role", &m.role));
  VYX_RETURN_IF_ERROR(ReadText(j, "content", &m.content));
  VYX_ASSIGN_OR_RETURN(const Json* parts, ReadList(j, "content_parts"));
  for (const Json& p : *parts) {
    VYX_ASSIGN_OR_RETURN(llm::Part part, llm::PartFromJson(p));
    m.content_parts.push_back(std::move(part));
  }
  VYX_RETURN_IF_ERROR(ReadText(j, "reasoning", &m.reasoning));
  VYX_ASSIGN_OR_RETURN(const Json* calls, ReadList(j, "tool_calls"));
  for (const Json& c : *calls) {
    VYX_ASSIGN_OR_RETURN(llm::ToolCall call, llm::ToolCallFromJson(c));
    m.tool_calls.push_back(std::move(call));
  }
  VYX_RETURN_IF_ERROR(ReadText(j, "tool_call_id", &m.tool_call_id));
  VYX_RETURN_IF_ERROR(ReadText(j, "name", &m.name));
  return m;
}

base::Result<LoadedSession> Decode(const Json& j) {
  LoadedSession s;
  if (j.is_null()) return s;
  if (!j.is_object()) return base::Errf("session: expected an object, got {}", j.type_name());
  if (auto it = j.find("version"); it != j.end() && !it->is_null() && !it->is_number_integer()) {
    return base::Errf("version: expected an integer, got {}", it->type_name());
  }
  std::string system;
  std::string cache_key;
  VYX_RETURN_IF_ERROR(ReadText(j, "system", &system));
  VYX_RETURN_IF_ERROR(ReadText(j, "cache_key", &cache_key));
  VYX_ASSIGN_OR_RETURN(const Json* records, ReadList(j, "messages"));
  if (records->empty()) return s;  // nothing to resume, whatever else the file holds
  for (const Json& r : *records) {
    VYX_ASSIGN_OR_RETURN(llm::Message m, ReadRecord(r));
    s.messages.push_back(std::move(m));
  }
  s.system = std::move(system);
  s.cache_key = std::move(cache_key);
  return s;
}

}  // namespace

std::string EncodeSession(const std::vector<llm::Message>& messages, std::string_view cache_key) {
  std::string system;
  OrderedJson records = OrderedJson::array();
  for (const llm::Message& m : messages) {
    if (m.role == "system") {
      system = m.content;  // the last one wins, also when empty
      continue;
    }
    records.push_back(MessageRecord(m));
  }
  OrderedJson file = OrderedJson::object();
  file["version"] = 1;
  if (!system.empty()) file["system"] = system;
  if (!cache_key.empty()) file["cache_key"] = std::string(cache_key);
  file["messages"] = std::move(records);
  base::JsonStyle style;
  style.indent = 1;
  return base::WriteJson(file, style);
}

base::Result<LoadedSession> DecodeSession(std::string_view text, std::string_view path) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Err(base::Wrap(parsed.error(), "解析会话 {}", path));
  auto session = Decode(*parsed);
  if (!session) return base::Err(base::Wrap(session.error(), "解析会话 {}", path));
  return session;
}

}  // namespace vyx::store
