/*
 * Turns the response records into ordered JSON and reads them back from JSON text. One constexpr
 * table for each record lists its keys, and that record's ToJson and FromJson both go through it,
 * so the two directions agree on key names. The order of a table's entries is the order of the
 * written keys. Small predicates, and the pair PutAnswers and GetAnswers, cover keys whose
 * presence depends on more than an empty value. Nothing is kept between calls: the tables are
 * constant, and results go to the return value or to out.
 */
#include "vyx-harness/ors/records.h"

#include "base/json_record.h"
#include "vyx-harness/ors/fields.h"

namespace vyx::ors {

// param is stored as JSON text, not as plain text: tools is kept with its quotes, as "tools",
// because the field is written raw. An empty param stays empty and code is left unset, and OrNull
// then writes both as null.
Error Error::Make(std::string type, std::string message, std::string_view param) {
  Error e;
  e.type = std::move(type);
  e.message = std::move(message);
  if (!param.empty()) e.param = base::JsonQuote(param, false);
  return e;
}

namespace {

using base::Always;
using base::Custom;
using base::OmitEmpty;
using base::OrNull;

// Standard clients append a stream's deltas to the text of the part that opened it, so a text
// part always carries its text, and an "output_text" part its (empty) annotations.
bool IsTextPart(const ContentPart& p) { return p.type.ends_with("text"); }
// Returning nullopt leaves the key out, so a part of another type gets no annotations key at all
// rather than an empty list.
std::optional<base::OrderedJson> OutputTextAnnotations(const ContentPart& p) {
  if (p.type != "output_text") return std::nullopt;
  return base::OrderedJson::array();
}

// Standard clients parse a function call's arguments even when the model sent none, and append
// a stream's parts to the list of the item that opened them: a message's content and a
// reasoning item's summary are there, empty or not.
bool IsFunctionCall(const Item& item) { return item.type == "function_call"; }
bool IsMessage(const Item& item) { return item.type == "message"; }
bool IsReasoning(const Item& item) { return item.type == "reasoning"; }

// An absent table and an empty one both leave the key out, so answers read from {} are not written
// back. The ids come out in the std::map's sorted order, not in the order in which they were read.
std::optional<base::OrderedJson> PutAnswers(const InputItem& item) {
  if (!item.answers || item.answers->empty()) return std::nullopt;
  base::OrderedJson answers = base::OrderedJson::object();
  for (const auto& [id, value] : *item.answers) answers[id] = base::OrderedValue(value);
  return answers;
}

base::Status GetAnswers(const Fields& f, std::string_view key, InputItem* out) {
  base::Json answers;
  VYX_RETURN_IF_ERROR(f.GetObject(key, &answers));
  // An absent key and null arrive here without an object and leave out->answers alone. {} does
  // pass, and gives a table that is present but empty.
  if (answers.is_object()) {
    std::map<std::string, base::Json> table;
    for (auto it = answers.begin(); it != answers.end(); ++it) table[it.key()] = it.value();
    out->answers = std::move(table);
  }
  return base::Ok();
}

// Also writes an empty value when its predicate holds: "input_text" without text gives "text":"",
// while "input_image" without text gives no text key. annotations has a writer and no reader,
// since ContentPart has no field to hold it.
constexpr auto kContentPartFields = base::RecordTable(
    Always("type", &ContentPart::type),
    OmitEmpty("text", &ContentPart::text).Also(IsTextPart),
    Custom("annotations", OutputTextAnnotations),
    OmitEmpty("refusal", &ContentPart::refusal),
    OmitEmpty("image_url", &ContentPart::image_url),
    OmitEmpty("detail", &ContentPart::detail));

// The Also conditions go by type alone: an empty content is written for "message" but left out for
// "function_call", where an empty arguments is written instead.
constexpr auto kItemFields = base::RecordTable(
    Always("type", &Item::type),
    Always("id", &Item::id),
    OmitEmpty("status", &Item::status),
    OmitEmpty("role", &Item::role),
    OmitEmpty("content", &Item::content).Also(IsMessage),
    OmitEmpty("call_id", &Item::call_id),
    OmitEmpty("name", &Item::name),
    OmitEmpty("arguments", &Item::arguments).Also(IsFunctionCall),
    OmitEmpty("input", &Item::input),
    OmitEmpty("output_text", &Item::output_text),
    OmitEmpty("err", &Item::err),
    OmitEmpty("agent_id", &Item::agent_id),
    OmitEmpty("label", &Item::label),
    OmitEmpty("fc_output", &Item::fc_output),
    OmitEmpty("summary", &Item::summary).Also(IsReasoning),
    OmitEmpty("encrypted_content", &Item::encrypted_content));

// No key here has an Also condition, so a "reasoning" input item without a summary loses the key,
// unlike an Item. A false approved or dismiss is left out and reads back as false.
constexpr auto kInputItemFields = base::RecordTable(
    Always("type", &InputItem::type),
    OmitEmpty("role", &InputItem::role),
    OmitEmpty("content", &InputItem::content).Raw(),
    OmitEmpty("status", &InputItem::status),
    OmitEmpty("call_id", &InputItem::call_id),
    OmitEmpty("name", &InputItem::name),
    OmitEmpty("arguments", &InputItem::arguments),
    OmitEmpty("output", &InputItem::output).Raw(),
    OmitEmpty("summary", &InputItem::summary),
    Custom("answers", PutAnswers, GetAnswers),
    OmitEmpty("approved", &InputItem::approved),
    OmitEmpty("feedback", &InputItem::feedback),
    OmitEmpty("dismiss", &InputItem::dismiss));

// Raw fields must hold JSON text or be empty, which is why Error::Make quotes its param first.
constexpr auto kErrorFields = base::RecordTable(
    Always("type", &Error::type),
    OrNull("code", &Error::code).Raw(),
    Always("message", &Error::message),
    OrNull("param", &Error::param).Raw());

constexpr auto kIncompleteRequestFields = base::RecordTable(
    Always("call_id", &IncompleteRequest::call_id),
    Always("name", &IncompleteRequest::name),
    Always("kind", &IncompleteRequest::kind),
    Always("arguments", &IncompleteRequest::arguments));

constexpr auto kIncompleteDetailsFields = base::RecordTable(
    Always("reason", &IncompleteDetails::reason),
    OmitEmpty("vyx_requests", &IncompleteDetails::vyx_requests));

// With no key forced, an unset record is written as {}.
constexpr auto kArtifactMetaFields = base::RecordTable(
    OmitEmpty("ref", &ArtifactMeta::ref),
    OmitEmpty("sha256", &ArtifactMeta::sha256),
    OmitEmpty("files", &ArtifactMeta::files),
    OmitEmpty("error", &ArtifactMeta::error));

}  // namespace

base::OrderedJson ToJson(const ContentPart& part) { return base::WriteRecord(part, kContentPartFields); }
base::OrderedJson ToJson(const Item& item) { return base::WriteRecord(item, kItemFields); }
base::OrderedJson ToJson(const InputItem& item) { return base::WriteRecord(item, kInputItemFields); }
base::OrderedJson ToJson(const Error& error) { return base::WriteRecord(error, kErrorFields); }
base::OrderedJson ToJson(const IncompleteRequest& request) {
  return base::WriteRecord(request, kIncompleteRequestFields);
}
base::OrderedJson ToJson(const IncompleteDetails& details) {
  return base::WriteRecord(details, kIncompleteDetailsFields);
}
base::OrderedJson ToJson(const ArtifactMeta& meta) { return base::WriteRecord(meta, kArtifactMetaFields); }

base::Status FromJson(std::string_view text, ContentPart* out) {
  return ReadFields(text, "content part", kContentPartFields, out);
}
base::Status FromJson(std::string_view text, Item* out) { return ReadFields(text, "item", kItemFields, out); }
// The name passed here ends up in error messages, as in "cannot unmarshal array into input item".
base::Status FromJson(std::string_view text, InputItem* out) {
  return ReadFields(text, "input item", kInputItemFields, out);
}
base::Status FromJson(std::string_view text, Error* out) { return ReadFields(text, "error", kErrorFields, out); }
base::Status FromJson(std::string_view text, IncompleteRequest* out) {
  return ReadFields(text, "incomplete request", kIncompleteRequestFields, out);
}
base::Status FromJson(std::string_view text, IncompleteDetails* out) {
  return ReadFields(text, "incomplete details", kIncompleteDetailsFields, out);
}
base::Status FromJson(std::string_view text, ArtifactMeta* out) {
  return ReadFields(text, "artifact", kArtifactMetaFields, out);
}

}  // namespace vyx::ors
