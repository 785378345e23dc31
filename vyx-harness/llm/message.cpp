/*
 * Converts chat records to JSON and back. One field table per record fixes its keys, their order
 * and which ones vanish when empty; base::WriteRecord uses it to build an ordered tree, and
 * base::ReadRecord uses it with a Members view of the parsed object. ToJson and AppendWire are two
 * writers for the same message, one through a tree and one straight to text. They must agree byte
 * for byte, so a change to the message, part, tool-call or function-call table has to be repeated
 * by hand in the Append helpers.
 */
#include "vyx-harness/llm/message.h"

#include <fmt/format.h>

#include "base/json_record.h"

namespace vyx::llm {
namespace {

using base::Always;
using base::Json;
using base::OmitEmpty;
using base::OrderedJson;

// `what` names both source and target in the error: a member's key, or the record's name for a
// list element or a whole document. An array given for a Part reads "json: cannot read Part of
// kind array into Part".
base::Status RequireObject(const Json& json, std::string_view what) {
  if (!json.is_object()) return base::Errf("json: cannot read {} of kind {} into {}", what, json.type_name(), what);
  return base::Ok();
}

constexpr auto kImageUrlFields = base::RecordTable(Always("url", &ImageUrl::url));

// An empty type is still written, while an empty text or an absent image drops its key. AppendPart
// repeats this order and these rules.
constexpr auto kPartFields = base::RecordTable(
    Always("type", &Part::type),
    OmitEmpty("text", &Part::text),
    OmitEmpty("image_url", &Part::image_url));

constexpr auto kFunctionCallFields = base::RecordTable(
    Always("name", &FunctionCall::name),
    Always("arguments", &FunctionCall::arguments));

constexpr auto kToolCallFields = base::RecordTable(
    Always("id", &ToolCall::id),
    Always("type", &ToolCall::type),
    Always("function", &ToolCall::function));

// Content parts, reasoning and finish reason are not in the table: parts are written by hand (see
// ToJson), the other two are never sent.
constexpr auto kMessageFields = base::RecordTable(
    Always("role", &Message::role),
    OmitEmpty("content", &Message::content),
    OmitEmpty("tool_calls", &Message::tool_calls),
    OmitEmpty("tool_call_id", &Message::tool_call_id),
    OmitEmpty("name", &Message::name));

constexpr auto kToolFields = base::RecordTable(
    Always("name", &Tool::name),
    Always("description", &Tool::description),
    Always("parameters", &Tool::parameters));

// Written only: there is no TableOf overload for ModelInfo, so ReadWhole does not compile for it
// until one is added.
constexpr auto kModelInfoFields = base::RecordTable(
    Always("id", &ModelInfo::id),
    Always("ctxLen", &ModelInfo::ctx_len));

constexpr auto kPromptTokensDetailsFields =
    base::RecordTable(Always("cached_tokens", &UsageInfo::PromptTokensDetails::cached_tokens));

constexpr auto kUsageInfoFields = base::RecordTable(
    Always("prompt_tokens", &UsageInfo::prompt_tokens),
    Always("completion_tokens", &UsageInfo::completion_tokens),
    OmitEmpty("prompt_tokens_details", &UsageInfo::prompt_tokens_details));

constexpr auto kStatsSnapshotFields = base::RecordTable(
    Always("Rounds", &StatsSnapshot::rounds),
    Always("LLMTime", &StatsSnapshot::llm_time),
    Always("FirstTokenAvg", &StatsSnapshot::first_token_avg),
    Always("GenerationTime", &StatsSnapshot::generation_time),
    Always("PromptTokens", &StatsSnapshot::prompt_tokens),
    Always("CompletionTokens", &StatsSnapshot::completion_tokens),
    Always("CachedTokens", &StatsSnapshot::cached_tokens),
    Always("UsageSeen", &StatsSnapshot::usage_seen),
    Always("CachePct", &StatsSnapshot::cache_pct),
    Always("LastPromptTokens", &StatsSnapshot::last_prompt_tokens),
    Always("LastCompletionTokens", &StatsSnapshot::last_completion_tokens));

// The table and the name (in errors) of each record read from a list or as a whole.
constexpr const auto& TableOf(const ImageUrl*) { return kImageUrlFields; }
// The pointer only selects the overload and is never read, which lets the templates below find a
// table from the type alone.
constexpr const auto& TableOf(const Part*) { return kPartFields; }
constexpr const auto& TableOf(const FunctionCall*) { return kFunctionCallFields; }
constexpr const auto& TableOf(const ToolCall*) { return kToolCallFields; }
constexpr const auto& TableOf(const Message*) { return kMessageFields; }
constexpr const auto& TableOf(const Tool*) { return kToolFields; }
constexpr const auto& TableOf(const UsageInfo::PromptTokensDetails*) { return kPromptTokensDetailsFields; }
constexpr const auto& TableOf(const UsageInfo*) { return kUsageInfoFields; }
constexpr const auto& TableOf(const StatsSnapshot*) { return kStatsSnapshotFields; }
// GetList needs a name for each element type. A record with a list of another type needs its own
// overload here as well as a TableOf.
constexpr std::string_view NameOf(const ToolCall*) { return "ToolCall"; }

// The members of a parsed object, read for the record tables: absent or null leaves a member as it
// is; another kind is an error naming the key; a whole-valued float reads as an integer.
class Members {
 public:
  explicit Members(const Json& object) : object_(object) {}

  base::Status Get(std::string_view key, std::string* out) const {
    const Json* v = Find(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_string()) return base::Errf("json: cannot read {} of kind {} into a string", key, v->type_name());
    *out = v->get<std::string>();
    return base::Ok();
  }

  // Both 8192 and 8192.0 give 8192. For 0.5 the cast gives 0, which no longer equals 0.5, so it
  // ends in the error at the bottom.
  base::Status Get(std::string_view key, int64_t* out) const {
    const Json* v = Find(key);
    if (v == nullptr) return base::Ok();
    if (v->is_number_integer()) {
      *out = v->get<int64_t>();
      return base::Ok();
    }
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d))) {
        *out = static_cast<int64_t>(d);
        return base::Ok();
      }
    }
    return base::Errf("json: cannot read {} of kind {} into an integer", key, v->type_name());
  }

  base::Status Get(std::string_view key, bool* out) const {
    const Json* v = Find(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_boolean()) return base::Errf("json: cannot read {} of kind {} into a boolean", key, v->type_name());
    *out = v->get<bool>();
    return base::Ok();
  }

  // Copies the whole subtree as it stands; nothing inside the object is checked here.
  base::Status GetObject(std::string_view key, Json* out) const {
    const Json* v = Find(key);
    if (v == nullptr) return base::Ok();
    VYX_RETURN_IF_ERROR(RequireObject(*v, key));
    *out = *v;
    return base::Ok();
  }

  // Fills `out` in place, so after an error deeper down it may hold some new members.
  template <typename T>
  base::Status GetRecord(std::string_view key, T* out) const {
    const Json* v = Find(key);
    if (v == nullptr) return base::Ok();
    VYX_RETURN_IF_ERROR(RequireObject(*v, key));
    return base::ReadRecord(Members(*v), TableOf(out), out);
  }

  template <typename T>
  base::Status GetRecord(std::string_view key, std::optional<T>* out) const {
    // The plain GetRecord also returns Ok for an absent key, so without this check the optional
    // would end up holding a default record. Present but empty, as in {}, does set it.
    if (Find(key) == nullptr) return base::Ok();
    T record{};
    // Reads into a local first, so a failed read leaves the caller's optional unchanged.
    VYX_RETURN_IF_ERROR(GetRecord(key, &record));
    *out = std::move(record);
    return base::Ok();
  }

  // Appends to `out` without clearing it, and elements before a bad one stay in it. An empty array
  // adds nothing.
  template <typename T>
  base::Status GetList(std::string_view key, std::vector<T>* out) const {
    const Json* v = Find(key);
    if (v == nullptr) return base::Ok();
    if (!v->is_array()) return base::Errf("json: cannot read {} of kind {} into a list", key, v->type_name());
    for (const Json& element : *v) {
      // A null element is an error here, unlike a null member, which Find treats as absent.
      VYX_RETURN_IF_ERROR(RequireObject(element, NameOf(static_cast<T*>(nullptr))));
      T item{};
      VYX_RETURN_IF_ERROR(base::ReadRecord(Members(element), TableOf(&item), &item));
      out->push_back(std::move(item));
    }
    return base::Ok();
  }

 private:
  // Folds null into absent for every getter. The pointer leads into the viewed object and is valid
  // only as long as that is.
  const Json* Find(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // Held by reference, so the parsed object must outlive this view. Callers check that it is an
  // object before they build one.
  const Json& object_;
};

// The record is a local, so on error the caller gets only the status and never a half-filled
// record.
template <typename T>
base::Result<T> ReadWhole(const Json& json, std::string_view what) {
  VYX_RETURN_IF_ERROR(RequireObject(json, what));
  T out{};
  VYX_RETURN_IF_ERROR(base::ReadRecord(Members(json), TableOf(&out), &out));
  return out;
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

// Content wins even when parts are present, though the wire form then sends the parts instead. A
// user message with two parts and no content gives "<user parts=2>".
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
  // Role "user" with 1000 bytes of content: 1004 + 251 + 128 = 1383. This is an estimate, not a
  // bound: text made mostly of quotes doubles when escaped and can outgrow it.
  return size + size / 4 + 128;
}

int64_t StatsSnapshot::TokPerSec() const {
  if (completion_tokens <= 0 || generation_time.count() <= 0) return 0;
  // Fractional seconds matter for short runs: 50 tokens in 500 ms is 50 / 0.5 = 100, where whole
  // seconds would give a zero divisor.
  double secs = std::chrono::duration<double>(generation_time).count();
  return static_cast<int64_t>(static_cast<double>(completion_tokens) / secs);
}

OrderedJson ToJson(const ImageUrl& image) { return base::WriteRecord(image, kImageUrlFields); }
OrderedJson ToJson(const Part& part) { return base::WriteRecord(part, kPartFields); }
OrderedJson ToJson(const FunctionCall& call) { return base::WriteRecord(call, kFunctionCallFields); }
OrderedJson ToJson(const ToolCall& call) { return base::WriteRecord(call, kToolCallFields); }

OrderedJson ToJson(const Message& message) {
  OrderedJson plain = base::WriteRecord(message, kMessageFields);
  if (message.content_parts.empty()) return plain;

  // With parts the message goes through a generic object: every key comes out sorted, and
  // "content" holds the parts (which keep their own record order).
  Json generic(plain);
  // Gives "content" its sorted place before the parts exist, adding the key if the text was empty.
  // Set only on the ordered copy, a missing key would land last. The parts cannot go in here, as
  // the generic object would sort their keys too.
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
  // The key goes out unescaped, so callers pass literals that need no escaping.
  out += ",\"";
  out += key;
  out += "\":";
  WireQuote(out, value);
}

// A tool call in record order, or with every key sorted.
void AppendCall(std::string& out, const ToolCall& call, bool sorted) {
  // Sorted order puts "arguments" before "name" and "function" before "id" and "type". Empty
  // strings are still written in both forms, as the tables mark these fields Always.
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

// Starts with a comma, so a member must already be written. Callers skip an empty list, which
// would otherwise come out as [].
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
  // Presence decides, not length: an image with an empty URL is still written as {"url":""}.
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
    // Role is written even when empty, so each optional member after it can start with a comma.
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
  // Goes before "tool_calls", the reverse of the record order above: the names first differ at '_'
  // against 's', and '_' sorts lower.
  if (!message.tool_call_id.empty()) WireMember(out, "tool_call_id", message.tool_call_id);
  if (!message.tool_calls.empty()) AppendCalls(out, message.tool_calls, true);
  out += '}';
}

OrderedJson ToJson(const Tool& tool) { return base::WriteRecord(tool, kToolFields); }
OrderedJson ToJson(const ModelInfo& info) { return base::WriteRecord(info, kModelInfoFields); }
OrderedJson ToJson(const UsageInfo::PromptTokensDetails& d) {
  return base::WriteRecord(d, kPromptTokensDetailsFields);
}
OrderedJson ToJson(const UsageInfo& usage) { return base::WriteRecord(usage, kUsageInfoFields); }
OrderedJson ToJson(const StatsSnapshot& s) { return base::WriteRecord(s, kStatsSnapshotFields); }

base::Result<Part> PartFromJson(const Json& json) { return ReadWhole<Part>(json, "Part"); }
base::Result<ToolCall> ToolCallFromJson(const Json& json) { return ReadWhole<ToolCall>(json, "ToolCall"); }
// Does not read back a message written with parts: its "content" is an array, and the string
// getter rejects that with an error.
base::Result<Message> MessageFromJson(const Json& json) { return ReadWhole<Message>(json, "Message"); }
base::Result<Tool> ToolFromJson(const Json& json) { return ReadWhole<Tool>(json, "Tool"); }
base::Result<UsageInfo> UsageFromJson(const Json& json) { return ReadWhole<UsageInfo>(json, "usage"); }
base::Result<StatsSnapshot> StatsSnapshotFromJson(const Json& json) {
  return ReadWhole<StatsSnapshot>(json, "StatsSnapshot");
}

}  // namespace vyx::llm
