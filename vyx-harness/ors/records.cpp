#include "vyx-harness/ors/records.h"

#include "base/text.h"
#include "vyx-harness/ors/fields.h"

namespace vyx::ors {

void PutNonEmpty(base::OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

base::OrderedJson RawOrNull(const std::string& raw) {
  if (base::TrimSpace(raw).empty()) return nullptr;
  return base::RawJson(raw);
}

base::OrderedJson OrderedValue(const base::Json& value) {
  return base::OrderedJson::parse(value.dump(-1, ' ', false, base::Json::error_handler_t::replace));
}

Error Error::Make(std::string type, std::string message, std::string_view param) {
  Error e;
  e.type = std::move(type);
  e.message = std::move(message);
  if (!param.empty()) e.param = base::JsonQuote(param, false);
  return e;
}

// ---- ContentPart ----

base::OrderedJson ToJson(const ContentPart& part) {
  base::OrderedJson j;
  j["type"] = part.type;
  if (part.type.ends_with("text")) {
    j["text"] = part.text;
  } else {
    PutNonEmpty(j, "text", part.text);
  }
  if (part.type == "output_text") j["annotations"] = base::OrderedJson::array();
  PutNonEmpty(j, "refusal", part.refusal);
  PutNonEmpty(j, "image_url", part.image_url);
  PutNonEmpty(j, "detail", part.detail);
  return j;
}

base::Status FromJson(std::string_view text, ContentPart* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "content part"));
  VYX_RETURN_IF_ERROR(f.Get("type", &out->type));
  VYX_RETURN_IF_ERROR(f.Get("text", &out->text));
  VYX_RETURN_IF_ERROR(f.Get("refusal", &out->refusal));
  VYX_RETURN_IF_ERROR(f.Get("image_url", &out->image_url));
  return f.Get("detail", &out->detail);
}

// ---- Item ----

base::OrderedJson ToJson(const Item& item) {
  base::OrderedJson j;
  j["type"] = item.type;
  j["id"] = item.id;
  PutNonEmpty(j, "status", item.status);
  PutNonEmpty(j, "role", item.role);
  PutNonEmptyList(j, "content", item.content);
  PutNonEmpty(j, "call_id", item.call_id);
  PutNonEmpty(j, "name", item.name);
  if (item.type == "function_call") {
    j["arguments"] = item.arguments;
  } else {
    PutNonEmpty(j, "arguments", item.arguments);
  }
  PutNonEmpty(j, "input", item.input);
  PutNonEmpty(j, "output_text", item.output_text);
  PutNonEmpty(j, "err", item.err);
  PutNonEmpty(j, "agent_id", item.agent_id);
  PutNonEmpty(j, "label", item.label);
  PutNonEmpty(j, "fc_output", item.fc_output);
  PutNonEmptyList(j, "summary", item.summary);
  PutNonEmpty(j, "encrypted_content", item.encrypted_content);
  return j;
}

base::Status FromJson(std::string_view text, Item* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "item"));
  VYX_RETURN_IF_ERROR(f.Get("type", &out->type));
  VYX_RETURN_IF_ERROR(f.Get("id", &out->id));
  VYX_RETURN_IF_ERROR(f.Get("status", &out->status));
  VYX_RETURN_IF_ERROR(f.Get("role", &out->role));
  VYX_RETURN_IF_ERROR(f.GetList("content", &out->content));
  VYX_RETURN_IF_ERROR(f.Get("call_id", &out->call_id));
  VYX_RETURN_IF_ERROR(f.Get("name", &out->name));
  VYX_RETURN_IF_ERROR(f.Get("arguments", &out->arguments));
  VYX_RETURN_IF_ERROR(f.Get("input", &out->input));
  VYX_RETURN_IF_ERROR(f.Get("output_text", &out->output_text));
  VYX_RETURN_IF_ERROR(f.Get("err", &out->err));
  VYX_RETURN_IF_ERROR(f.Get("agent_id", &out->agent_id));
  VYX_RETURN_IF_ERROR(f.Get("label", &out->label));
  VYX_RETURN_IF_ERROR(f.Get("fc_output", &out->fc_output));
  VYX_RETURN_IF_ERROR(f.GetList("summary", &out->summary));
  return f.Get("encrypted_content", &out->encrypted_content);
}

// ---- InputItem ----

base::OrderedJson ToJson(const InputItem& item) {
  base::OrderedJson j;
  j["type"] = item.type;
  PutNonEmpty(j, "role", item.role);
  if (!base::TrimSpace(item.content).empty()) j["content"] = base::RawJson(item.content);
  PutNonEmpty(j, "status", item.status);
  PutNonEmpty(j, "call_id", item.call_id);
  PutNonEmpty(j, "name", item.name);
  PutNonEmpty(j, "arguments", item.arguments);
  if (!base::TrimSpace(item.output).empty()) j["output"] = base::RawJson(item.output);
  PutNonEmptyList(j, "summary", item.summary);
  if (item.answers && !item.answers->empty()) {
    base::OrderedJson answers = base::OrderedJson::object();
    for (const auto& [id, value] : *item.answers) answers[id] = OrderedValue(value);
    j["answers"] = std::move(answers);
  }
  if (item.approved) j["approved"] = true;
  PutNonEmpty(j, "feedback", item.feedback);
  if (item.dismiss) j["dismiss"] = true;
  return j;
}

base::Status FromJson(std::string_view text, InputItem* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "input item"));
  VYX_RETURN_IF_ERROR(f.Get("type", &out->type));
  VYX_RETURN_IF_ERROR(f.Get("role", &out->role));
  VYX_RETURN_IF_ERROR(f.GetRaw("content", &out->content));
  VYX_RETURN_IF_ERROR(f.Get("status", &out->status));
  VYX_RETURN_IF_ERROR(f.Get("call_id", &out->call_id));
  VYX_RETURN_IF_ERROR(f.Get("name", &out->name));
  VYX_RETURN_IF_ERROR(f.Get("arguments", &out->arguments));
  VYX_RETURN_IF_ERROR(f.GetRaw("output", &out->output));
  VYX_RETURN_IF_ERROR(f.GetList("summary", &out->summary));
  base::Json answers;
  VYX_RETURN_IF_ERROR(f.GetObject("answers", &answers));
  if (answers.is_object()) {
    std::map<std::string, base::Json> table;
    for (auto it = answers.begin(); it != answers.end(); ++it) table[it.key()] = it.value();
    out->answers = std::move(table);
  }
  VYX_RETURN_IF_ERROR(f.Get("approved", &out->approved));
  VYX_RETURN_IF_ERROR(f.Get("feedback", &out->feedback));
  return f.Get("dismiss", &out->dismiss);
}

// ---- Error ----

base::OrderedJson ToJson(const Error& error) {
  base::OrderedJson j;
  j["type"] = error.type;
  j["code"] = RawOrNull(error.code);
  j["message"] = error.message;
  j["param"] = RawOrNull(error.param);
  return j;
}

base::Status FromJson(std::string_view text, Error* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "error"));
  VYX_RETURN_IF_ERROR(f.Get("type", &out->type));
  VYX_RETURN_IF_ERROR(f.GetRaw("code", &out->code));
  VYX_RETURN_IF_ERROR(f.Get("message", &out->message));
  return f.GetRaw("param", &out->param);
}

// ---- IncompleteRequest, IncompleteDetails ----

base::OrderedJson ToJson(const IncompleteRequest& request) {
  base::OrderedJson j;
  j["call_id"] = request.call_id;
  j["name"] = request.name;
  j["kind"] = request.kind;
  j["arguments"] = request.arguments;
  return j;
}

base::Status FromJson(std::string_view text, IncompleteRequest* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "incomplete request"));
  VYX_RETURN_IF_ERROR(f.Get("call_id", &out->call_id));
  VYX_RETURN_IF_ERROR(f.Get("name", &out->name));
  VYX_RETURN_IF_ERROR(f.Get("kind", &out->kind));
  return f.Get("arguments", &out->arguments);
}

base::OrderedJson ToJson(const IncompleteDetails& details) {
  base::OrderedJson j;
  j["reason"] = details.reason;
  PutNonEmptyList(j, "vyx_requests", details.vyx_requests);
  return j;
}

base::Status FromJson(std::string_view text, IncompleteDetails* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "incomplete details"));
  VYX_RETURN_IF_ERROR(f.Get("reason", &out->reason));
  return f.GetList("vyx_requests", &out->vyx_requests);
}

// ---- ArtifactMeta ----

base::OrderedJson ToJson(const ArtifactMeta& meta) {
  base::OrderedJson j = base::OrderedJson::object();
  PutNonEmpty(j, "ref", meta.ref);
  PutNonEmpty(j, "sha256", meta.sha256);
  if (!meta.files.empty()) j["files"] = meta.files;
  PutNonEmpty(j, "error", meta.error);
  return j;
}

base::Status FromJson(std::string_view text, ArtifactMeta* out) {
  VYX_ASSIGN_OR_RETURN(Fields f, Fields::Parse(text, "artifact"));
  VYX_RETURN_IF_ERROR(f.Get("ref", &out->ref));
  VYX_RETURN_IF_ERROR(f.Get("sha256", &out->sha256));
  VYX_RETURN_IF_ERROR(f.Get("files", &out->files));
  return f.Get("error", &out->error);
}

}  // namespace vyx::ors
