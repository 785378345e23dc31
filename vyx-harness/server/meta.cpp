/*
 * Converts client tool definitions and session metas to and from JSON, and keeps a session's meta
 * as a file in its folder. One field table per type serves both directions, so writing and reading
 * use the same keys. WriteMeta shortens the session's own workspace to a bare name and ReadMeta
 * expands it against the folder it reads from, which lets a folder be moved or copied.
 */
#include "vyx-harness/server/meta.h"

#include "base/fs.h"
#include "base/json_record.h"
#include "vyx-harness/ors/fields.h"
#include "vyx-harness/ors/records.h"

namespace vyx::server {
namespace {

using base::Always;
using base::Custom;
using base::OmitEmpty;

// Parameters are written whenever set, an empty object included.
std::optional<base::OrderedJson> PutToolDefParameters(const ToolDef& def) {
  if (def.parameters.is_null()) return std::nullopt;
  return base::OrderedValue(def.parameters);
}

base::Status GetToolDefParameters(const ors::Fields& f, std::string_view key, ToolDef* out) {
  return f.GetObject(key, &out->parameters);
}

constexpr auto kToolDefFields = base::RecordTable(
    Always("name", &ToolDef::name),
    OmitEmpty("description", &ToolDef::description),
    Custom("parameters", PutToolDefParameters, GetToolDefParameters));

// A stored field needs a row here, or it is neither written nor read back. The keys are the file
// format: renaming one cuts off the values in files already written.
constexpr auto kSessionMetaFields = base::RecordTable(
    Always("id", &SessionMeta::id),
    Always("created_at", &SessionMeta::created_at),
    OmitEmpty("archived", &SessionMeta::archived),
    Always("workspace", &SessionMeta::workspace),
    OmitEmpty("system_prompt", &SessionMeta::system_prompt),
    OmitEmpty("host_context", &SessionMeta::host_context),
    OmitEmpty("default_skill", &SessionMeta::default_skill),
    OmitEmpty("policy", &SessionMeta::policy),
    OmitEmpty("auto_approve", &SessionMeta::auto_approve),
    OmitEmpty("max_steps", &SessionMeta::max_steps),
    OmitEmpty("disabled_tools", &SessionMeta::disabled_tools),
    OmitEmpty("client_tools", &SessionMeta::client_tools),
    OmitEmpty("seed_ref", &SessionMeta::seed_ref),
    OmitEmpty("return_files", &SessionMeta::return_files),
    OmitEmpty("dispatched", &SessionMeta::dispatched));

}  // namespace

base::OrderedJson ToJson(const ToolDef& def) { return base::WriteRecord(def, kToolDefFields); }

base::Status FromJson(std::string_view text, ToolDef* out) {
  return ors::ReadFields(text, "client tool", kToolDefFields, out);
}

base::OrderedJson ToJson(const SessionMeta& m) { return base::WriteRecord(m, kSessionMetaFields); }

base::Status FromJson(std::string_view text, SessionMeta* out) {
  return ors::ReadFields(text, "session meta", kSessionMetaFields, out);
}

namespace {

// Whether an absolute workspace is the own workspace of the conversation `id` in some data folder:
// "<data>/conversations/<id>/workspace", as builds before stored it.
bool IsOwnWorkspaceOf(const std::string& workspace, const std::string& id) {
  // For id c1, "/d/conversations/c1/workspace" matches: last part, parent and grandparent are each
  // compared. The same path under another id does not, so a workspace that belongs to a different
  // conversation is left alone.
  const std::string conversation = base::DirName(workspace);
  return !id.empty() && base::BaseName(workspace) == kOwnWorkspaceDir && base::BaseName(conversation) == id &&
         base::BaseName(base::DirName(conversation)) == kConversationsDir;
}

}  // namespace

base::Status WriteMeta(const std::string& dir, const SessionMeta& meta) {
  // The path is shortened in a copy, so the caller's meta keeps its absolute workspace. The
  // comparison is by text: another spelling of the same folder is stored as given.
  SessionMeta stored = meta;
  if (stored.workspace == base::JoinPath(dir, kOwnWorkspaceDir)) stored.workspace = kOwnWorkspaceDir;
  // Mode 0600 lets the owner alone read and write the file.
  return base::WriteFileAtomic(base::JoinPath(dir, kMetaFile),
                               base::WriteJson(ToJson(stored), base::JsonStyle{.indent = 1}), 0600);
}

base::Result<SessionMeta> ReadMeta(const std::string& dir) {
  VYX_ASSIGN_OR_RETURN(std::string text, base::ReadFile(base::JoinPath(dir, kMetaFile)));
  SessionMeta meta;
  if (auto st = FromJson(text, &meta); !st) {
    // Text that does not decode is marked kInvalidArgument with its message and cause kept, while
    // a failed read is returned as it came, so callers can tell the two apart.
    return base::Err(base::Error::WithCause(st.error().Message(), st.error(), base::ErrorKind::kInvalidArgument));
  }
  // A folder copied or moved keeps its own workspace: the copy's, not the original's.
  if (meta.workspace == kOwnWorkspaceDir || IsOwnWorkspaceOf(meta.workspace, meta.id)) {
    // Built from `dir`, not from the stored path: a meta that names
    // "/a/conversations/c1/workspace" but is read from "/b/c1" gets the workspace inside "/b/c1".
    // Any other workspace is returned as stored.
    meta.workspace = base::JoinPath(dir, kOwnWorkspaceDir);
  }
  return meta;
}

}  // namespace vyx::server
