#include "vyx-harness/server/wire.h"

#include "base/text.h"
#include "vyx-harness/ors/fields.h"

namespace vyx::server {
namespace {

using ors::Fields;
using ors::ListJson;
using ors::PutNonEmpty;
using ors::RawOrNull;

template <typename T>
base::OrderedJson OrNull(const std::optional<T>& value) {
  if (!value) return nullptr;
  return base::OrderedJson(*value);
}

template <typename T>
base::OrderedJson RecordOrNull(const std::optional<T>& value) {
  if (!value) return nullptr;
  return ToJson(*value);
}

base::OrderedJson MapOrNull(const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) return nullptr;
  base::OrderedJson j = base::OrderedJson::object();
  for (const auto& [k, v] : *map) j[k] = v;  // std::map: sorted by bytes
  return j;
}

base::OrderedJson ToolsOrNull(const std::optional<std::vector<ToolParam>>& tools) {
  if (!tools) return nullptr;
  return ListJson(*tools);
}

}  // namespace

// ---- TextConfig, UsageTokenKind, Usage ----

base::OrderedJson ToJson(const TextConfig& config) {
  base::OrderedJson j;
  j["format"]["type"] = config.format;
  PutNonEmpty(j, "verbosity", config.verbosity);
  return j;
}

namespace {

// The object form of a text format: {"type": ...}.
struct TextFormat {
  std::string type;
};

base::Status FromJson(std::string_view text, TextFormat* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "text format"));
  return f.Get("type", &out->type);
}

}  // namespace

base::Status FromJson(std::string_view text, TextConfig* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "text config"));
  std::optional<std::string_view> format = f.Raw("format");
  if (format && format->starts_with('"')) {
    VYX_RETURN_IF_ERROR(f.Get("format", &out->format));
  } else {
    TextFormat object;
    VYX_RETURN_IF_ERROR(f.GetRecord("format", &object));
    out->format = object.type;
  }
  return f.Get("verbosity", &out->verbosity);
}

base::Status FromJson(std::string_view text, UsageTokenKind* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "token details"));
  VYX_RETURN_IF_ERROR(f.Get("cached_tokens", &out->cached_tokens));
  return f.Get("reasoning_tokens", &out->reasoning_tokens);
}

base::OrderedJson ToJson(const Usage& usage) {
  base::OrderedJson j;
  j["input_tokens"] = usage.input_tokens;
  j["output_tokens"] = usage.output_tokens;
  j["total_tokens"] = usage.total_tokens;
  if (const auto& in = usage.input_tokens_details) {
    j["input_tokens_details"]["cached_tokens"] = in->cached_tokens;
    j["input_tokens_details"]["cache_write_tokens"] = 0;
  } else {
    j["input_tokens_details"] = nullptr;
  }
  if (const auto& out = usage.output_tokens_details) {
    j["output_tokens_details"]["reasoning_tokens"] = out->reasoning_tokens;
  } else {
    j["output_tokens_details"] = nullptr;
  }
  return j;
}

base::Status FromJson(std::string_view text, Usage* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "usage"));
  VYX_RETURN_IF_ERROR(f.Get("input_tokens", &out->input_tokens));
  VYX_RETURN_IF_ERROR(f.Get("output_tokens", &out->output_tokens));
  VYX_RETURN_IF_ERROR(f.Get("total_tokens", &out->total_tokens));
  VYX_RETURN_IF_ERROR(f.GetRecord("input_tokens_details", &out->input_tokens_details));
  return f.GetRecord("output_tokens_details", &out->output_tokens_details);
}

// ---- ToolParam ----

base::OrderedJson ToJson(const ToolParam& tool) {
  base::OrderedJson j;
  j["type"] = tool.type;
  j["name"] = tool.name;
  PutNonEmpty(j, "description", tool.description);
  if (tool.parameters.is_object() && !tool.parameters.empty()) j["parameters"] = ors::OrderedValue(tool.parameters);
  return j;
}

base::Status FromJson(std::string_view text, ToolParam* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "tool"));
  VYX_RETURN_IF_ERROR(f.Get("type", &out->type));
  VYX_RETURN_IF_ERROR(f.Get("name", &out->name));
  VYX_RETURN_IF_ERROR(f.Get("description", &out->description));
  return f.GetObject("parameters", &out->parameters);
}

// ---- ResponseResource ----

base::OrderedJson ToJson(const ResponseResource& r) {
  base::OrderedJson j;
  j["id"] = r.id;
  j["object"] = r.object;
  j["created_at"] = r.created_at;
  j["completed_at"] = OrNull(r.completed_at);
  j["status"] = r.status;
  j["incomplete_details"] = RecordOrNull(r.incomplete_details);
  j["error"] = RecordOrNull(r.error);
  j["model"] = r.model;
  j["previous_response_id"] = r.previous_response_id;
  j["instructions"] = OrNull(r.instructions);
  j["output"] = ListJson(r.output);
  j["tools"] = ListJson(r.tools.value_or(std::vector<ToolParam>{}));
  j["tool_choice"] = base::TrimSpace(r.tool_choice).empty() ? base::OrderedJson("auto") : RawOrNull(r.tool_choice);
  j["truncation"] = r.truncation;
  j["parallel_tool_calls"] = r.parallel_tool_calls.value_or(true);
  j["text"] = RecordOrNull(r.text);
  j["temperature"] = OrNull(r.temperature);
  j["top_p"] = OrNull(r.top_p);
  j["reasoning"] = RawOrNull(r.reasoning);
  j["usage"] = RecordOrNull(r.usage);
  j["max_output_tokens"] = OrNull(r.max_output_tokens);
  j["max_tool_calls"] = OrNull(r.max_tool_calls);
  j["store"] = OrNull(r.store);
  j["background"] = OrNull(r.background);
  j["service_tier"] = r.service_tier;
  j["metadata"] = MapOrNull(r.metadata);
  j["safety_identifier"] = r.safety_identifier;
  j["prompt_cache_key"] = r.prompt_cache_key;
  PutNonEmpty(j, "vyx:session_id", r.session_id);
  ors::PutNonEmptyList(j, "vyx_artifacts", r.artifacts);
  if (r.output_text) j["output_text"] = *r.output_text;
  return j;
}

std::string OutputText(const ResponseResource& r) {
  std::string text;
  for (const ors::Item& item : r.output) {
    if (item.type != "message") continue;
    for (const ors::ContentPart& part : item.content) {
      if (part.type == "output_text") text += part.text;
    }
  }
  return text;
}

base::Status FromJson(std::string_view text, ResponseResource* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "response"));
  VYX_RETURN_IF_ERROR(f.Get("id", &out->id));
  VYX_RETURN_IF_ERROR(f.Get("object", &out->object));
  VYX_RETURN_IF_ERROR(f.Get("created_at", &out->created_at));
  VYX_RETURN_IF_ERROR(f.Get("completed_at", &out->completed_at));
  VYX_RETURN_IF_ERROR(f.Get("status", &out->status));
  VYX_RETURN_IF_ERROR(f.GetRecord("incomplete_details", &out->incomplete_details));
  VYX_RETURN_IF_ERROR(f.GetRecord("error", &out->error));
  VYX_RETURN_IF_ERROR(f.Get("model", &out->model));
  VYX_RETURN_IF_ERROR(f.Get("previous_response_id", &out->previous_response_id));
  VYX_RETURN_IF_ERROR(f.Get("instructions", &out->instructions));
  VYX_RETURN_IF_ERROR(f.GetList("output", &out->output));
  VYX_RETURN_IF_ERROR(f.GetList("tools", &out->tools));
  VYX_RETURN_IF_ERROR(f.GetRaw("tool_choice", &out->tool_choice));
  VYX_RETURN_IF_ERROR(f.Get("truncation", &out->truncation));
  VYX_RETURN_IF_ERROR(f.Get("parallel_tool_calls", &out->parallel_tool_calls));
  VYX_RETURN_IF_ERROR(f.GetRecord("text", &out->text));
  VYX_RETURN_IF_ERROR(f.Get("temperature", &out->temperature));
  VYX_RETURN_IF_ERROR(f.Get("top_p", &out->top_p));
  VYX_RETURN_IF_ERROR(f.GetRaw("reasoning", &out->reasoning));
  VYX_RETURN_IF_ERROR(f.GetRecord("usage", &out->usage));
  VYX_RETURN_IF_ERROR(f.Get("max_output_tokens", &out->max_output_tokens));
  VYX_RETURN_IF_ERROR(f.Get("max_tool_calls", &out->max_tool_calls));
  VYX_RETURN_IF_ERROR(f.Get("store", &out->store));
  VYX_RETURN_IF_ERROR(f.Get("background", &out->background));
  VYX_RETURN_IF_ERROR(f.Get("service_tier", &out->service_tier));
  VYX_RETURN_IF_ERROR(f.Get("metadata", &out->metadata));
  VYX_RETURN_IF_ERROR(f.Get("safety_identifier", &out->safety_identifier));
  VYX_RETURN_IF_ERROR(f.Get("prompt_cache_key", &out->prompt_cache_key));
  VYX_RETURN_IF_ERROR(f.Get("vyx:session_id", &out->session_id));
  // A null kept as written reads as absent, so that it is written back as null.
  if (out->tool_choice == "null") out->tool_choice.clear();
  if (out->reasoning == "null") out->reasoning.clear();
  return f.GetList("vyx_artifacts", &out->artifacts);
}

// ---- Event ----

base::OrderedJson ToJson(const Event& e) {
  base::OrderedJson j;
  j["type"] = e.type;
  j["sequence_number"] = e.sequence_number;
  if (e.response) j["response"] = ToJson(*e.response);
  if (e.output_index) j["output_index"] = *e.output_index;
  if (e.item) j["item"] = ToJson(*e.item);
  PutNonEmpty(j, "item_id", e.item_id);
  if (e.content_index) j["content_index"] = *e.content_index;
  if (e.part) j["part"] = ToJson(*e.part);
  PutNonEmpty(j, "delta", e.delta);
  PutNonEmpty(j, "text", e.text);
  if (e.summary_index) j["summary_index"] = *e.summary_index;
  if (e.error) {
    j["error"] = ToJson(*e.error);
    if (e.type == "error") {
      for (const char* key : {"code", "message", "param"}) j[key] = j["error"][key];
    }
  }
  PutNonEmpty(j, "kind", e.kind);
  PutNonEmpty(j, "detail", e.detail);
  if (e.vyx_input) j["vyx_input"] = ToJson(*e.vyx_input);
  if (e.logprobs) j["logprobs"] = base::OrderedJson::array();
  return j;
}

bool IsExtensionEvent(std::string_view type) { return type.starts_with("vyx:"); }

// ---- Request bodies ----

base::OrderedJson ToJson(const ReasoningParam& reasoning) {
  base::OrderedJson j = base::OrderedJson::object();
  PutNonEmpty(j, "effort", reasoning.effort);
  return j;
}

base::Status FromJson(std::string_view text, ReasoningParam* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "reasoning"));
  return f.Get("effort", &out->effort);
}

base::OrderedJson ToJson(const VyxSessionConfig& c) {
  base::OrderedJson j;
  j["policy"] = c.policy;
  j["auto_approve"] = OrNull(c.auto_approve);
  j["system_prompt"] = c.system_prompt;
  j["host_context"] = c.host_context;
  j["default_skill"] = c.default_skill;
  j["max_steps"] = c.max_steps;
  j["disabled_tools"] = c.disabled_tools;
  j["workspace"] = c.workspace;
  return j;
}

base::Status FromJson(std::string_view text, VyxSessionConfig* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "vyx:session"));
  VYX_RETURN_IF_ERROR(f.Get("policy", &out->policy));
  VYX_RETURN_IF_ERROR(f.Get("auto_approve", &out->auto_approve));
  VYX_RETURN_IF_ERROR(f.Get("system_prompt", &out->system_prompt));
  VYX_RETURN_IF_ERROR(f.Get("host_context", &out->host_context));
  VYX_RETURN_IF_ERROR(f.Get("default_skill", &out->default_skill));
  VYX_RETURN_IF_ERROR(f.Get("max_steps", &out->max_steps));
  VYX_RETURN_IF_ERROR(f.Get("disabled_tools", &out->disabled_tools));
  return f.Get("workspace", &out->workspace);
}

base::OrderedJson ToJson(const CreateRequest& r) {
  base::OrderedJson j;
  j["model"] = r.model;
  j["input"] = RawOrNull(r.input);
  j["instructions"] = OrNull(r.instructions);
  j["previous_response_id"] = r.previous_response_id;
  j["tools"] = ToolsOrNull(r.tools);
  j["tool_choice"] = RawOrNull(r.tool_choice);
  j["include"] = r.include;
  j["metadata"] = MapOrNull(r.metadata);
  j["temperature"] = OrNull(r.temperature);
  j["top_p"] = OrNull(r.top_p);
  j["parallel_tool_calls"] = OrNull(r.parallel_tool_calls);
  j["stream"] = r.stream;
  j["background"] = r.background;
  j["max_output_tokens"] = OrNull(r.max_output_tokens);
  j["max_tool_calls"] = OrNull(r.max_tool_calls);
  j["safety_identifier"] = r.safety_identifier;
  j["prompt_cache_key"] = r.prompt_cache_key;
  j["truncation"] = r.truncation;
  j["reasoning"] = RecordOrNull(r.reasoning);
  j["store"] = OrNull(r.store);
  j["service_tier"] = r.service_tier;
  j["vyx:session"] = RecordOrNull(r.session);
  base::OrderedJson history = base::OrderedJson::array();
  for (const auto& m : r.history) history.push_back(RawOrNull(m));
  j["vyx:history"] = std::move(history);
  j["vyx_events"] = r.events;
  return j;
}

base::Status FromJson(std::string_view text, CreateRequest* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "create request"));
  VYX_RETURN_IF_ERROR(f.Get("model", &out->model));
  VYX_RETURN_IF_ERROR(f.GetRaw("input", &out->input));
  VYX_RETURN_IF_ERROR(f.Get("instructions", &out->instructions));
  VYX_RETURN_IF_ERROR(f.Get("previous_response_id", &out->previous_response_id));
  VYX_RETURN_IF_ERROR(f.GetList("tools", &out->tools));
  VYX_RETURN_IF_ERROR(f.GetRaw("tool_choice", &out->tool_choice));
  VYX_RETURN_IF_ERROR(f.Get("include", &out->include));
  VYX_RETURN_IF_ERROR(f.Get("metadata", &out->metadata));
  VYX_RETURN_IF_ERROR(f.Get("temperature", &out->temperature));
  VYX_RETURN_IF_ERROR(f.Get("top_p", &out->top_p));
  VYX_RETURN_IF_ERROR(f.Get("parallel_tool_calls", &out->parallel_tool_calls));
  VYX_RETURN_IF_ERROR(f.Get("stream", &out->stream));
  VYX_RETURN_IF_ERROR(f.Get("background", &out->background));
  VYX_RETURN_IF_ERROR(f.Get("max_output_tokens", &out->max_output_tokens));
  VYX_RETURN_IF_ERROR(f.Get("max_tool_calls", &out->max_tool_calls));
  VYX_RETURN_IF_ERROR(f.Get("safety_identifier", &out->safety_identifier));
  VYX_RETURN_IF_ERROR(f.Get("prompt_cache_key", &out->prompt_cache_key));
  VYX_RETURN_IF_ERROR(f.Get("truncation", &out->truncation));
  VYX_RETURN_IF_ERROR(f.GetRecord("reasoning", &out->reasoning));
  VYX_RETURN_IF_ERROR(f.Get("store", &out->store));
  VYX_RETURN_IF_ERROR(f.Get("service_tier", &out->service_tier));
  VYX_RETURN_IF_ERROR(f.GetRecord("vyx:session", &out->session));
  VYX_RETURN_IF_ERROR(f.GetRawList("vyx:history", &out->history));
  return f.Get("vyx_events", &out->events);
}

base::OrderedJson ToJson(const CompactRequest& r) {
  base::OrderedJson j;
  j["model"] = r.model;
  j["input"] = RawOrNull(r.input);
  j["previous_response_id"] = r.previous_response_id;
  j["instructions"] = OrNull(r.instructions);
  j["prompt_cache_key"] = r.prompt_cache_key;
  return j;
}

base::Status FromJson(std::string_view text, CompactRequest* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "compact request"));
  VYX_RETURN_IF_ERROR(f.Get("model", &out->model));
  VYX_RETURN_IF_ERROR(f.GetRaw("input", &out->input));
  VYX_RETURN_IF_ERROR(f.Get("previous_response_id", &out->previous_response_id));
  VYX_RETURN_IF_ERROR(f.Get("instructions", &out->instructions));
  return f.Get("prompt_cache_key", &out->prompt_cache_key);
}

// ---- Answers ----

base::OrderedJson ToJson(const CompactResource& r) {
  base::OrderedJson j;
  j["id"] = r.id;
  j["object"] = r.object;
  j["output"] = ListJson(r.output);
  j["created_at"] = r.created_at;
  j["usage"] = RecordOrNull(r.usage);
  return j;
}

base::OrderedJson ToJson(const ErrorBody& body) {
  base::OrderedJson j;
  j["error"] = ToJson(body.error);
  return j;
}

}  // namespace vyx::server
