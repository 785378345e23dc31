/*
 * Holds one constexpr field table per record, naming its JSON keys in writing order with the form
 * an empty member takes, and drives both directions from it. The ToJson overloads hand a record
 * and its table to base::WriteRecord, the FromJson overloads hand JSON text and the same table to
 * ReadFields, so changing an entry changes what is written and what is read. Where a key's JSON
 * shape differs from the member behind it, a Custom entry names a Put function for writing and,
 * for records that are also read, a Get function. A Put function returns nullopt to leave its key
 * out, or a JSON null to keep the key with the value null.
 */
#include "vyx-harness/server/wire.h"

#include "base/json_record.h"
#include "vyx-harness/ors/fields.h"

namespace vyx::server {
namespace {

using base::Always;
using base::Custom;
using base::OmitEmpty;
using base::OrElse;
using base::OrNull;
using ors::Fields;
using ors::ReadFields;

// The text format is written as the object standard clients type it as, {"type": format}, and
// read from that object or from the plain text of older snapshots.
struct TextFormat {
  std::string type;
};

// Only the type is kept: {"type":"text","x":1} reads as "text", and x is gone when the record is
// written again.
constexpr auto kTextFormatFields = base::RecordTable(Always("type", &TextFormat::type));

// Gives GetTextFormat's object form its reader. It lives in the unnamed namespace because
// TextFormat exists only while a text config is being read.
base::Status FromJson(std::string_view text, TextFormat* out) {
  return ReadFields(text, "text format", kTextFormatFields, out);
}

// Never returns nullopt, so "format" is written even for an empty config, as {"type":""}.
std::optional<base::OrderedJson> PutTextFormat(const TextConfig& config) {
  base::OrderedJson format;
  format["type"] = config.format;
  return format;
}

// Picks the form by the first character of the raw value: "text" starts with a quote and is read
// as a plain string, {"type":"text"} is read as a record. Both end with out->format holding text.
// An absent key takes the record path too and leaves the format empty.
base::Status GetTextFormat(const Fields& f, std::string_view key, TextConfig* out) {
  std::optional<std::string_view> format = f.Raw(key);
  if (format && format->starts_with('"')) return f.Get(key, &out->format);
  TextFormat object;
  // The object is read into a local first, so an error returns before out->format is touched.
  VYX_RETURN_IF_ERROR(f.GetRecord(key, &object));
  out->format = object.type;
  return base::Ok();
}

// "format" needs a Custom entry because the member is a plain string while its JSON form is an
// object.
constexpr auto kTextConfigFields = base::RecordTable(
    Custom("format", PutTextFormat, GetTextFormat),
    OmitEmpty("verbosity", &TextConfig::verbosity));

// Standard clients type every count as present: the input side always carries cache_write_tokens
// (0: not counted here), and each side only its own count.
constexpr auto kUsageTokenKindFields = base::RecordTable(
    Always("cached_tokens", &UsageTokenKind::cached_tokens),
    Always("reasoning_tokens", &UsageTokenKind::reasoning_tokens));

// UsageTokenKind has members for both sides, so each side has its own writer that picks its keys.
// UsageTokenKind{2, 0} becomes {"cached_tokens":2,"cache_write_tokens":0} here, and its
// reasoning_tokens is not written.
std::optional<base::OrderedJson> PutInputDetails(const Usage& usage) {
  // A JSON null, not nullopt: the key must stay in the usage object even when the details are
  // unset.
  if (!usage.input_tokens_details) return base::OrderedJson(nullptr);
  base::OrderedJson j;
  j["cached_tokens"] = usage.input_tokens_details->cached_tokens;
  // A constant with no member behind it. kUsageTokenKindFields does not list the key, so the
  // reader ignores it and any other number sent comes back as 0.
  j["cache_write_tokens"] = 0;
  return j;
}

// The output counterpart of PutInputDetails: it writes reasoning_tokens alone, and details that
// are set but zero give {"reasoning_tokens":0} rather than null.
std::optional<base::OrderedJson> PutOutputDetails(const Usage& usage) {
  if (!usage.output_tokens_details) return base::OrderedJson(nullptr);
  base::OrderedJson j;
  j["reasoning_tokens"] = usage.output_tokens_details->reasoning_tokens;
  return j;
}

// Reads into the optional itself, so the null that PutInputDetails writes for unset details reads
// back as unset.
base::Status GetInputDetails(const Fields& f, std::string_view key, Usage* out) {
  return f.GetRecord(key, &out->input_tokens_details);
}

base::Status GetOutputDetails(const Fields& f, std::string_view key, Usage* out) {
  return f.GetRecord(key, &out->output_tokens_details);
}

// The three counts are written as stored. Nothing here adds input and output up to total_tokens,
// so whoever fills a Usage has to keep them consistent.
constexpr auto kUsageFields = base::RecordTable(
    Always("input_tokens", &Usage::input_tokens),
    Always("output_tokens", &Usage::output_tokens),
    Always("total_tokens", &Usage::total_tokens),
    Custom("input_tokens_details", PutInputDetails, GetInputDetails),
    Custom("output_tokens_details", PutOutputDetails, GetOutputDetails));

// Parameters are written only as a non-empty object.
std::optional<base::OrderedJson> PutToolParameters(const ToolParam& tool) {
  // The type is tested first because a default parameters value is JSON null, not an object. Null
  // and {} both drop the key, so a tool sent with "parameters":{} is echoed without it.
  if (!tool.parameters.is_object() || tool.parameters.empty()) return std::nullopt;
  // base::Json keeps its keys sorted, so parameters come out in alphabetical order rather than the
  // sender's: {"type":..,"properties":..} is written with "properties" first.
  return base::OrderedValue(tool.parameters);
}

// A value that is not an object is an error, not an empty field: {"parameters":[1]} fails the
// whole tool.
base::Status GetToolParameters(const Fields& f, std::string_view key, ToolParam* out) {
  return f.GetObject(key, &out->parameters);
}

constexpr auto kToolParamFields = base::RecordTable(
    Always("type", &ToolParam::type),
    Always("name", &ToolParam::name),
    OmitEmpty("description", &ToolParam::description),
    Custom("parameters", PutToolParameters, GetToolParameters));

// Absent tools, tool choice and parallel calls are written as what the turn then runs with; a null
// tool choice or reasoning kept as written reads as absent, so that it is written back as null.
constexpr auto kResponseResourceFields = base::RecordTable(
    Always("id", &ResponseResource::id),
    Always("object", &ResponseResource::object),
    Always("created_at", &ResponseResource::created_at),
    OrNull("completed_at", &ResponseResource::completed_at),
    Always("status", &ResponseResource::status),
    OrNull("incomplete_details", &ResponseResource::incomplete_details),
    OrNull("error", &ResponseResource::error),
    Always("model", &ResponseResource::model),
    Always("previous_response_id", &ResponseResource::previous_response_id),
    OrNull("instructions", &ResponseResource::instructions),
    Always("output", &ResponseResource::output),
    OrElse("tools", &ResponseResource::tools, "[]"),
    OrElse("tool_choice", &ResponseResource::tool_choice, R"("auto")").Raw().NullReadsEmpty(),
    Always("truncation", &ResponseResource::truncation),
    OrElse("parallel_tool_calls", &ResponseResource::parallel_tool_calls, "true"),
    OrNull("text", &ResponseResource::text),
    OrNull("temperature", &ResponseResource::temperature),
    OrNull("top_p", &ResponseResource::top_p),
    OrNull("reasoning", &ResponseResource::reasoning).Raw().NullReadsEmpty(),
    OrNull("usage", &ResponseResource::usage),
    OrNull("max_output_tokens", &ResponseResource::max_output_tokens),
    OrNull("max_tool_calls", &ResponseResource::max_tool_calls),
    OrNull("store", &ResponseResource::store),
    OrNull("background", &ResponseResource::background),
    Always("service_tier", &ResponseResource::service_tier),
    OrNull("metadata", &ResponseResource::metadata),
    Always("safety_identifier", &ResponseResource::safety_identifier),
    Always("prompt_cache_key", &ResponseResource::prompt_cache_key),
    OmitEmpty("vyx:session_id", &ResponseResource::session_id),
    OmitEmpty("vyx_artifacts", &ResponseResource::artifacts),
    OmitEmpty("output_text", &ResponseResource::output_text).WriteOnly());

// An "error" event also carries its error's code, message and param at the top level, where the
// standard error event has them.
template <std::string ors::Error::*kMember, bool kRaw>
std::optional<base::OrderedJson> PutErrorEventMember(const Event& e) {
  // Both conditions count: an event of another type may carry an error too, and then shows it only
  // under its "error" key.
  if (!e.error || e.type != "error") return std::nullopt;
  const std::string& value = (*e.error).*kMember;
  // kMember and kRaw are fixed in the table. With kRaw an empty member becomes null, as for an
  // error without a code; the message is written as a string even when empty.
  if (kRaw) return base::RawOrNull(value);
  return value;
}

// Turns a flag into a value: true writes "logprobs":[], false leaves the key out. The list itself
// never has entries.
std::optional<base::OrderedJson> PutLogprobs(const Event& e) {
  if (!e.logprobs) return std::nullopt;
  return base::OrderedJson::array();
}

// Events are only written, there is no FromJson for them, so the Custom entries have no Get
// function. The copies of code, message and param follow directly after "error", ahead of "kind".
constexpr auto kEventFields = base::RecordTable(
    Always("type", &Event::type),
    Always("sequence_number", &Event::sequence_number),
    OmitEmpty("response", &Event::response),
    OmitEmpty("output_index", &Event::output_index),
    OmitEmpty("item", &Event::item),
    OmitEmpty("item_id", &Event::item_id),
    OmitEmpty("content_index", &Event::content_index),
    OmitEmpty("part", &Event::part),
    OmitEmpty("delta", &Event::delta),
    OmitEmpty("text", &Event::text),
    OmitEmpty("summary_index", &Event::summary_index),
    OmitEmpty("error", &Event::error),
    Custom("code", PutErrorEventMember<&ors::Error::code, true>),
    Custom("message", PutErrorEventMember<&ors::Error::message, false>),
    Custom("param", PutErrorEventMember<&ors::Error::param, true>),
    OmitEmpty("kind", &Event::kind),
    OmitEmpty("detail", &Event::detail),
    OmitEmpty("vyx_input", &Event::vyx_input),
    Custom("logprobs", PutLogprobs));

// An empty effort leaves nothing to write, so the record becomes {} and not null.
constexpr auto kReasoningParamFields = base::RecordTable(OmitEmpty("effort", &ReasoningParam::effort));

// auto_approve is the one entry that can be null, which keeps "not given" apart from false. The
// others have no such distinction: max_steps 0 is written as 0 whether it was sent or not.
constexpr auto kVyxSessionConfigFields = base::RecordTable(
    Always("policy", &VyxSessionConfig::policy),
    OrNull("auto_approve", &VyxSessionConfig::auto_approve),
    Always("system_prompt", &VyxSessionConfig::system_prompt),
    Always("host_context", &VyxSessionConfig::host_context),
    Always("default_skill", &VyxSessionConfig::default_skill),
    Always("max_steps", &VyxSessionConfig::max_steps),
    Always("disabled_tools", &VyxSessionConfig::disabled_tools),
    Always("workspace", &VyxSessionConfig::workspace));

// The raw fields differ in how they read null. "conversation" and "text" have NullReadsEmpty, so
// null reads as absent; "input" and "tool_choice" do not, so null reads as the four characters
// null and code testing them for empty must expect that. Unlike in the response table, absent
// tools, tool choice and parallel calls are written as null here, since no defaults are applied to
// a request.
constexpr auto kCreateRequestFields = base::RecordTable(
    Always("model", &CreateRequest::model),
    OrNull("input", &CreateRequest::input).Raw(),
    OrNull("instructions", &CreateRequest::instructions),
    Always("previous_response_id", &CreateRequest::previous_response_id),
    OrNull("tools", &CreateRequest::tools),
    OrNull("tool_choice", &CreateRequest::tool_choice).Raw(),
    Always("include", &CreateRequest::include),
    OrNull("metadata", &CreateRequest::metadata),
    OrNull("temperature", &CreateRequest::temperature),
    OrNull("top_p", &CreateRequest::top_p),
    OrNull("parallel_tool_calls", &CreateRequest::parallel_tool_calls),
    Always("stream", &CreateRequest::stream),
    Always("background", &CreateRequest::background),
    OrNull("max_output_tokens", &CreateRequest::max_output_tokens),
    OrNull("max_tool_calls", &CreateRequest::max_tool_calls),
    Always("safety_identifier", &CreateRequest::safety_identifier),
    Always("prompt_cache_key", &CreateRequest::prompt_cache_key),
    Always("truncation", &CreateRequest::truncation),
    OrNull("reasoning", &CreateRequest::reasoning),
    OrNull("store", &CreateRequest::store),
    Always("service_tier", &CreateRequest::service_tier),
    OrNull("vyx:session", &CreateRequest::session),
    Always("vyx:history", &CreateRequest::history).Raw(),
    Always("vyx_events", &CreateRequest::events),
    OrNull("conversation", &CreateRequest::conversation).Raw().NullReadsEmpty(),
    OrNull("text", &CreateRequest::text).Raw().NullReadsEmpty());

// "input" is declared as in the create request, so a null input also reads as the text null and
// not as empty.
constexpr auto kCompactRequestFields = base::RecordTable(
    Always("model", &CompactRequest::model),
    OrNull("input", &CompactRequest::input).Raw(),
    Always("previous_response_id", &CompactRequest::previous_response_id),
    OrNull("instructions", &CompactRequest::instructions),
    Always("prompt_cache_key", &CompactRequest::prompt_cache_key));

// Only written, never read back. With no items "output" is still [], and "usage" is null when
// unset.
constexpr auto kCompactResourceFields = base::RecordTable(
    Always("id", &CompactResource::id),
    Always("object", &CompactResource::object),
    Always("output", &CompactResource::output),
    Always("created_at", &CompactResource::created_at),
    OrNull("usage", &CompactResource::usage));

constexpr auto kErrorBodyFields = base::RecordTable(Always("error", &ErrorBody::error));

}  // namespace

// UsageTokenKind has a FromJson below but no ToJson, since its keys depend on the side;
// PutInputDetails and PutOutputDetails write it.
base::OrderedJson ToJson(const TextConfig& config) { return base::WriteRecord(config, kTextConfigFields); }
base::OrderedJson ToJson(const Usage& usage) { return base::WriteRecord(usage, kUsageFields); }
base::OrderedJson ToJson(const ToolParam& tool) { return base::WriteRecord(tool, kToolParamFields); }
base::OrderedJson ToJson(const ResponseResource& r) { return base::WriteRecord(r, kResponseResourceFields); }
base::OrderedJson ToJson(const Event& e) { return base::WriteRecord(e, kEventFields); }
base::OrderedJson ToJson(const ReasoningParam& reasoning) {
  return base::WriteRecord(reasoning, kReasoningParamFields);
}
base::OrderedJson ToJson(const VyxSessionConfig& c) { return base::WriteRecord(c, kVyxSessionConfigFields); }
base::OrderedJson ToJson(const CreateRequest& r) { return base::WriteRecord(r, kCreateRequestFields); }
base::OrderedJson ToJson(const CompactRequest& r) { return base::WriteRecord(r, kCompactRequestFields); }
base::OrderedJson ToJson(const CompactResource& r) { return base::WriteRecord(r, kCompactResourceFields); }
base::OrderedJson ToJson(const ErrorBody& body) { return base::WriteRecord(body, kErrorBodyFields); }

base::Status FromJson(std::string_view text, TextConfig* out) {
  return ReadFields(text, "text config", kTextConfigFields, out);
}
// Serves both sides of the usage. A key that is missing leaves its count at 0:
// {"reasoning_tokens":5} gives cached_tokens 0.
base::Status FromJson(std::string_view text, UsageTokenKind* out) {
  return ReadFields(text, "token details", kUsageTokenKindFields, out);
}
base::Status FromJson(std::string_view text, Usage* out) { return ReadFields(text, "usage", kUsageFields, out); }
base::Status FromJson(std::string_view text, ToolParam* out) {
  return ReadFields(text, "tool", kToolParamFields, out);
}
// A round trip keeps the JSON text but not each member: unset tools are written as [] and read
// back as a set, empty list, and unset parallel calls read back as true. output_text is
// write-only, so a stored response reads with it unset.
base::Status FromJson(std::string_view text, ResponseResource* out) {
  return ReadFields(text, "response", kResponseResourceFields, out);
}
base::Status FromJson(std::string_view text, ReasoningParam* out) {
  return ReadFields(text, "reasoning", kReasoningParamFields, out);
}
base::Status FromJson(std::string_view text, VyxSessionConfig* out) {
  return ReadFields(text, "vyx:session", kVyxSessionConfigFields, out);
}
base::Status FromJson(std::string_view text, CreateRequest* out) {
  return ReadFields(text, "create request", kCreateRequestFields, out);
}
base::Status FromJson(std::string_view text, CompactRequest* out) {
  return ReadFields(text, "compact request", kCompactRequestFields, out);
}

// Works from the output items alone and does not look at or set r.output_text. Two messages with
// the parts "a", "b" and "c" give "abc"; a response without message items gives an empty string.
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

// The colon is part of the test: "vyx:x" matches, while a name such as "vyx_input" does not.
bool IsExtensionEvent(std::string_view type) { return type.starts_with("vyx:"); }

}  // namespace vyx::server
