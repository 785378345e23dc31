// The settings record of one conversation, kept as <conversation folder>/meta.json: JSON indented
// by one space per level, without a final line end, mode 0600, replaced atomically so that a crash
// or a full disk never leaves half a file. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vyx::server {

// A tool that the API caller runs itself: "name" always, "description" when not empty,
// "parameters" (the JSON schema object) when present.
struct ToolDef {
  std::string name;
  std::string description;
  base::Json parameters;  // null when absent

  bool operator==(const ToolDef&) const = default;
};

// Keys in this order; "archived", "auto_approve" and "dispatched" only when true, the other
// optional keys only when not empty or 0. seed_ref, return_files and dispatched are kept as read
// and never set or used.
struct SessionMeta {
  std::string id;
  std::string created_at;  // RFC 3339 with fractional seconds and the local offset
  bool archived = false;
  std::string workspace;
  std::string system_prompt;
  std::string host_context;
  std::string default_skill;
  std::string policy;  // as given at creation, or as last set through the policy route
  bool auto_approve = false;
  int max_steps = 0;
  std::vector<std::string> disabled_tools;  // tool names left out of the harness
  std::vector<ToolDef> client_tools;        // in the order declared
  std::string seed_ref;
  std::vector<std::string> return_files;
  bool dispatched = false;

  bool operator==(const SessionMeta&) const = default;
};

base::OrderedJson ToJson(const ToolDef& def);
base::Status FromJson(std::string_view text, ToolDef* out);
base::OrderedJson ToJson(const SessionMeta& meta);
base::Status FromJson(std::string_view text, SessionMeta* out);

// The file name of the record within a conversation folder.
inline constexpr char kMetaFile[] = "meta.json";
// The folder of the conversations within a data folder, and each one's own workspace within its
// folder.
inline constexpr char kConversationsDir[] = "conversations";
inline constexpr char kOwnWorkspaceDir[] = "workspace";

// Writes dir/meta.json as above; a workspace that is the conversation's own (dir/workspace) is
// stored as kOwnWorkspaceDir, relative to the folder, so a copy of the folder works in its own.
base::Status WriteMeta(const std::string& dir, const SessionMeta& meta);
// Reads dir/meta.json; read errors are returned as they are, a text that does not parse is an error
// of kind kInvalidArgument. The own workspace, stored relative or as the absolute path builds
// before stored ("<data>/conversations/<id>/workspace" of any data folder), reads as dir's own.
base::Result<SessionMeta> ReadMeta(const std::string& dir);

}  // namespace vyx::server
