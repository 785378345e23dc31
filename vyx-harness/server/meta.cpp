#include "vyx-harness/server/meta.h"

#include "base/fs.h"
#include "vyx-harness/ors/fields.h"
#include "vyx-harness/ors/records.h"

namespace vyx::server {

using ors::PutNonEmpty;

base::OrderedJson ToJson(const ToolDef& def) {
  base::OrderedJson j;
  j["name"] = def.name;
  PutNonEmpty(j, "description", def.description);
  if (!def.parameters.is_null()) j["parameters"] = ors::OrderedValue(def.parameters);
  return j;
}

base::Status FromJson(std::string_view text, ToolDef* out) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "client tool"));
  VYX_RETURN_IF_ERROR(f.Get("name", &out->name));
  VYX_RETURN_IF_ERROR(f.Get("description", &out->description));
  return f.GetObject("parameters", &out->parameters);
}

base::OrderedJson ToJson(const SessionMeta& m) {
  base::OrderedJson j;
  j["id"] = m.id;
  j["created_at"] = m.created_at;
  if (m.archived) j["archived"] = true;
  j["workspace"] = m.workspace;
  PutNonEmpty(j, "system_prompt", m.system_prompt);
  PutNonEmpty(j, "host_context", m.host_context);
  PutNonEmpty(j, "default_skill", m.default_skill);
  PutNonEmpty(j, "policy", m.policy);
  if (m.auto_approve) j["auto_approve"] = true;
  if (m.max_steps != 0) j["max_steps"] = m.max_steps;
  if (!m.disabled_tools.empty()) j["disabled_tools"] = m.disabled_tools;
  ors::PutNonEmptyList(j, "client_tools", m.client_tools);
  PutNonEmpty(j, "seed_ref", m.seed_ref);
  if (!m.return_files.empty()) j["return_files"] = m.return_files;
  if (m.dispatched) j["dispatched"] = true;
  return j;
}

base::Status FromJson(std::string_view text, SessionMeta* out) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "session meta"));
  VYX_RETURN_IF_ERROR(f.Get("id", &out->id));
  VYX_RETURN_IF_ERROR(f.Get("created_at", &out->created_at));
  VYX_RETURN_IF_ERROR(f.Get("archived", &out->archived));
  VYX_RETURN_IF_ERROR(f.Get("workspace", &out->workspace));
  VYX_RETURN_IF_ERROR(f.Get("system_prompt", &out->system_prompt));
  VYX_RETURN_IF_ERROR(f.Get("host_context", &out->host_context));
  VYX_RETURN_IF_ERROR(f.Get("default_skill", &out->default_skill));
  VYX_RETURN_IF_ERROR(f.Get("policy", &out->policy));
  VYX_RETURN_IF_ERROR(f.Get("auto_approve", &out->auto_approve));
  VYX_RETURN_IF_ERROR(f.Get("max_steps", &out->max_steps));
  VYX_RETURN_IF_ERROR(f.Get("disabled_tools", &out->disabled_tools));
  VYX_RETURN_IF_ERROR(f.GetList("client_tools", &out->client_tools));
  VYX_RETURN_IF_ERROR(f.Get("seed_ref", &out->seed_ref));
  VYX_RETURN_IF_ERROR(f.Get("return_files", &out->return_files));
  return f.Get("dispatched", &out->dispatched);
}

base::Status WriteMeta(const std::string& dir, const SessionMeta& meta) {
  return base::WriteFileAtomic(base::JoinPath(dir, kMetaFile),
                               base::WriteJson(ToJson(meta), base::JsonStyle{.indent = 1}), 0600);
}

base::Result<SessionMeta> ReadMeta(const std::string& dir) {
  VYX_ASSIGN_OR_RETURN(std::string text, base::ReadFile(base::JoinPath(dir, kMetaFile)));
  SessionMeta meta;
  VYX_RETURN_IF_ERROR(FromJson(text, &meta));
  return meta;
}

}  // namespace vyx::server
