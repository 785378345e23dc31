#include "vyx-harness/llm/message.h"

#include <fmt/format.h>

namespace vyx::llm {
namespace {

using base::Json;
using base::OrderedJson;

// Reads an optional string member: absent or null leaves `out` as it is; other kinds fail.
base::Status ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) {
    return base::Errf("json: cannot read {} of kind {} into a string", key, it->type_name());
  }
  out = it->get<std::string>();
  return base::Ok();
}

base::Status ReadInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return base::Ok();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return base::Ok();
    }
  }
  return base::Errf("json: cannot read {} of kind {} into an integer", key, it->type_name());
}

base::Status ReadBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) {
    return base::Errf("json: cannot read {} of kind {} into a boolean", key, it->type_name());
  }
  out = it->get<bool>();
  return base::Ok();
}

base::Status RequireObject(const Json& json, const char* what) {
  if (!json.is_object()) return base::Errf("json: cannot read {} of kind {} into {}", what, json.type_name(), what);
  return base::Ok();
}

}  // namespace

Part TextPart(std::string text) {
  Part p;
  p.type = "text";
  p.text = std::move(text);
  return p;
}

Part ImagePart(std::string url) {
  Part p;
  p.type = "image_url";
  p.image_url = ImageUrl{std::move(url)};
  return p;
}

std::string Message::String() const {
  if (!content.empty()) return content;
  return fmt::format("<{} parts={}>", role, content_parts.size());
}

size_t WrittenSizeHint(const Message& m) {
  size_t size = m.role.size() + m.content.size() + m.reasoning.size() + m.tool_call_id.size() + m.name.size();
  for (const Part& p : m.content_parts) {
    size += p.type.size() + p.text.size() + (p.image_url ? p.image_url->url.size() : 0) + 64;
  }
  for (const ToolCall& c : m.tool_calls) {
    size += c.id.size() + c.type.size() + c.function.name.size() + c.function.arguments.size() + 96;
  }
  return size + size / 4 + 128;
}

int64_t StatsSnapshot::TokPerSec() const {
  if (completion_tokens <= 0 || generation_time.count() <= 0) return 0;
  double secs = std::chrono::duration<double>(generation_time).count();
  return static_cast<int64_t>(static_cast<double>(completion_tokens) / secs);
}

OrderedJson ToJson(const ImageUrl& image) {
  OrderedJson j = OrderedJson::object();
  j["url"] = image.url;
  return j;
}

OrderedJson ToJson(const Part& part) {
  OrderedJson j = OrderedJson::object();
  j["type"] = part.type;
  if (!part.text.empty()) j["text"] = part.text;
  if (part.image_url) j["image_url"] = ToJson(*part.image_url);
  return j;
}

OrderedJson ToJson(const FunctionCall& call) {
  OrderedJson j = OrderedJson::object();
  j["name"] = call.name;
  j["arguments"] = call.arguments;
  return j;
}

OrderedJson ToJson(const ToolCall& call) {
  OrderedJson j = OrderedJson::object();
  j["id"] = call.id;
  j["type"] = call.type;
  j["function"] = ToJson(call.function);
  return j;
}

OrderedJson ToJson(const Message& message) {
  OrderedJson plain = OrderedJson::object();
  plain["role"] = message.role;
  if (!message.content.empty()) plain["content"] = message.content;
  if (!message.tool_calls.empty()) {
    OrderedJson calls = OrderedJson::array();
    for (const ToolCall& c : message.tool_calls) calls.push_back(ToJson(c));
    plain["tool_calls"] = std::move(calls);
  }
  if (!message.tool_call_id.empty()) plain["tool_call_id"] = message.tool_call_id;
  if (!message.name.empty()) plain["name"] = message.name;
  if (message.content_parts.empty()) return plain;

  // With parts the message goes through a generic object: every key comes out sorted, and
  // "content" holds the parts (which keep their own record order).
  Json generic(plain);
  generic["content"] = nullptr;
  OrderedJson out(generic);
  OrderedJson parts = OrderedJson::array();
  for (const Part& p : message.content_parts) parts.push_back(ToJson(p));
  out["content"] = std::move(parts);
  return out;
}

namespace {

void WireQuote(std::string& out, std::string_view text) { base::AppendJsonQuote(out, text); }

// A member after the first: ,"key":"value".
void WireMember(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  WireQuote(out, value);
}

// A tool call in record order, or with every key sorted.
void AppendCall(std::string& out, const ToolCall& call, bool sorted) {
  if (sorted) {
    out += R"({"function":{"arguments":)";
    WireQuote(out, call.function.arguments);
    WireMember(out, "name", call.function.name);
    out += R"(},"id":)";
    WireQuote(out, call.id);
    WireMember(out, "type", call.type);
    out += '}';
    return;
  }
  out += R"({"id":)";
  WireQuote(out, call.id);
  WireMember(out, "type", call.type);
  out += R"(,"function":{"name":)";
  WireQuote(out, call.function.name);
  WireMember(out, "arguments", call.function.arguments);
  out += "}}";
}

void AppendCalls(std::string& out, const std::vector<ToolCall>& calls, bool sorted) {
  out += R"(,"tool_calls":[)";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out += ',';
    AppendCall(out, calls[i], sorted);
  }
  out += ']';
}

void AppendPart(std::string& out, const Part& part) {
  out += R"({"type":)";
  WireQuote(out, part.type);
  if (!part.text.empty()) WireMember(out, "text", part.text);
  if (part.image_url) {
    out += R"(,"image_url":{"url":)";
    WireQuote(out, part.image_url->url);
    out += '}';
  }
  out += '}';
}

}  // namespace

void AppendWire(std::string& out, const Message& message) {
  if (message.content_parts.empty()) {
    out += R"({"role":)";
    WireQuote(out, message.role);
    if (!message.content.empty()) WireMember(out, "content", message.content);
    if (!message.tool_calls.empty()) AppendCalls(out, message.tool_calls, false);
    if (!message.tool_call_id.empty()) WireMember(out, "tool_call_id", message.tool_call_id);
    if (!message.name.empty()) WireMember(out, "name", message.name);
    out += '}';
    return;
  }
  // As ToJson: the parts in "content", every key sorted.
  out += R"({"content":[)";
  for (size_t i = 0; i < message.content_parts.size(); ++i) {
    if (i > 0) out += ',';
    AppendPart(out, message.content_parts[i]);
  }
  out += ']';
  if (!message.name.empty()) WireMember(out, "name", message.name);
  WireMember(out, "role", message.role);
  if (!message.tool_call_id.empty()) WireMember(out, "tool_call_id", message.tool_call_id);
  if (!message.tool_calls.empty()) AppendCalls(out, message.tool_calls, true);
  out += '}';
}

OrderedJson ToJson(const Tool& tool) {
  OrderedJson j = OrderedJson::object();
  j["name"] = tool.name;
  j["description"] = tool.description;
  j["parameters"] = OrderedJson(tool.parameters);
  return j;
}

OrderedJson ToJson(const ModelInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["id"] = info.id;
  j["ctxLen"] = info.ctx_len;
  return j;
}

OrderedJson ToJson(const UsageInfo& usage) {
  OrderedJson j = OrderedJson::object();
  j["prompt_tokens"] = usage.prompt_tokens;
  j["completion_tokens"] = usage.completion_tokens;
  if (usage.prompt_tokens_details) {
    OrderedJson d = OrderedJson::object();
    d["cached_tokens"] = usage.prompt_tokens_details->cached_tokens;
    j["prompt_tokens_details"] = std::move(d);
  }
  return j;
}

OrderedJson ToJson(const StatsSnapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["Rounds"] = s.rounds;
  j["LLMTime"] = static_cast<int64_t>(s.llm_time.count());
  j["FirstTokenAvg"] = static_cast<int64_t>(s.first_token_avg.count());
  j["GenerationTime"] = static_cast<int64_t>(s.generation_time.count());
  j["PromptTokens"] = s.prompt_tokens;
  j["CompletionTokens"] = s.completion_tokens;
  j["CachedTokens"] = s.cached_tokens;
  j["UsageSeen"] = s.usage_seen;
  j["CachePct"] = s.cache_pct;
  j["LastPromptTokens"] = s.last_prompt_tokens;
  j["LastCompletionTokens"] = s.last_completion_tokens;
  return j;
}

base::Result<Part> PartFromJson(const Json& json) {
  VYX_RETURN_IF_ERROR(RequireObject(json, "Part"));
  Part p;
  VYX_RETURN_IF_ERROR(ReadString(json, "type", p.type));
  VYX_RETURN_IF_ERROR(ReadString(json, "text", p.text));
  auto it = json.find("image_url");
  if (it != json.end() && !it->is_null()) {
    VYX_RETURN_IF_ERROR(RequireObject(*it, "image_url"));
    ImageUrl image;
    VYX_RETURN_IF_ERROR(ReadString(*it, "url", image.url));
    p.image_url = std::move(image);
  }
  return p;
}

base::Result<ToolCall> ToolCallFromJson(const Json& json) {
  VYX_RETURN_IF_ERROR(RequireObject(json, "ToolCall"));
  ToolCall c;
  VYX_RETURN_IF_ERROR(ReadString(json, "id", c.id));
  VYX_RETURN_IF_ERROR(ReadString(json, "type", c.type));
  auto it = json.find("function");
  if (it != json.end() && !it->is_null()) {
    VYX_RETURN_IF_ERROR(RequireObject(*it, "function"));
    VYX_RETURN_IF_ERROR(ReadString(*it, "name", c.function.name));
    VYX_RETURN_IF_ERROR(ReadString(*it, "arguments", c.function.arguments));
  }
  return c;
}

base::Result<Message> MessageFromJson(const Json& json) {
  VYX_RETURN_IF_ERROR(RequireObject(json, "Message"));
  Message m;
  VYX_RETURN_IF_ERROR(ReadString(json, "role", m.role));
  VYX_RETURN_IF_ERROR(ReadString(json, "content", m.content));
  auto it = json.find("tool_calls");
  if (it != json.end() && !it->is_null()) {
    if (!it->is_array()) return base::Errf("json: cannot read tool_calls of kind {} into a list", it->type_name());
    for (const Json& c : *it) {
      VYX_ASSIGN_OR_RETURN(ToolCall call, ToolCallFromJson(c));
      m.tool_calls.push_back(std::move(call));
    }
  }
  VYX_RETURN_IF_ERROR(ReadString(json, "tool_call_id", m.tool_call_id));
  VYX_RETURN_IF_ERROR(ReadString(json, "name", m.name));
  return m;
}

base::Result<Tool> ToolFromJson(const Json& json) {
  VYX_RETURN_IF_ERROR(RequireObject(json, "Tool"));
  Tool t;
  VYX_RETURN_IF_ERROR(ReadString(json, "name", t.name));
  VYX_RETURN_IF_ERROR(ReadString(json, "description", t.description));
  auto it = json.find("parameters");
  if (it != json.end() && !it->is_null()) {
    VYX_RETURN_IF_ERROR(RequireObject(*it, "parameters"));
    t.parameters = *it;
  }
  return t;
}

base::Result<UsageInfo> UsageFromJson(const Json& json) {
  VYX_RETURN_IF_ERROR(RequireObject(json, "usage"));
  UsageInfo u;
  VYX_RETURN_IF_ERROR(ReadInt(json, "prompt_tokens", u.prompt_tokens));
  VYX_RETURN_IF_ERROR(ReadInt(json, "completion_tokens", u.completion_tokens));
  auto it = json.find("prompt_tokens_details");
  if (it != json.end() && !it->is_null()) {
    VYX_RETURN_IF_ERROR(RequireObject(*it, "prompt_tokens_details"));
    UsageInfo::PromptTokensDetails d;
    VYX_RETURN_IF_ERROR(ReadInt(*it, "cached_tokens", d.cached_tokens));
    u.prompt_tokens_details = d;
  }
  return u;
}

base::Result<StatsSnapshot> StatsSnapshotFromJson(const Json& json) {
  VYX_RETURN_IF_ERROR(RequireObject(json, "StatsSnapshot"));
  StatsSnapshot s;
  int64_t llm = 0, first = 0, gen = 0;
  VYX_RETURN_IF_ERROR(ReadInt(json, "Rounds", s.rounds));
  VYX_RETURN_IF_ERROR(ReadInt(json, "LLMTime", llm));
  VYX_RETURN_IF_ERROR(ReadInt(json, "FirstTokenAvg", first));
  VYX_RETURN_IF_ERROR(ReadInt(json, "GenerationTime", gen));
  VYX_RETURN_IF_ERROR(ReadInt(json, "PromptTokens", s.prompt_tokens));
  VYX_RETURN_IF_ERROR(ReadInt(json, "CompletionTokens", s.completion_tokens));
  VYX_RETURN_IF_ERROR(ReadInt(json, "CachedTokens", s.cached_tokens));
  VYX_RETURN_IF_ERROR(ReadBool(json, "UsageSeen", s.usage_seen));
  VYX_RETURN_IF_ERROR(ReadInt(json, "CachePct", s.cache_pct));
  VYX_RETURN_IF_ERROR(ReadInt(json, "LastPromptTokens", s.last_prompt_tokens));
  VYX_RETURN_IF_ERROR(ReadInt(json, "LastCompletionTokens", s.last_completion_tokens));
  s.llm_time = std::chrono::nanoseconds(llm);
  s.first_token_avg = std::chrono::nanoseconds(first);
  s.generation_time = std::chrono::nanoseconds(gen);
  return s;
}

}  // namespace vyx::llm
