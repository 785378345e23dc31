// Durable memory of the agent: small JSON stores of facts, one per scope ("project" inside the
// workspace, "user" in the settings home; "cluster" is understood but has no store here), reached
// by the model through the built-in tool `memory` (list, find, add, update, delete).
//
// Every action reads its store anew and every change rewrites the whole file atomically. One
// process-wide lock serialises all `memory` calls, so read-change-write cycles never interleave
// within a process; nothing coordinates two processes that share a store.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/opened_dir.h"
#include "base/json.h"

namespace vyx::tools {

class Registry;

// One remembered fact. Written in this key order; origin and updated are left out when empty.
struct MemoryEntry {
  std::string key;      // unique in its store (exact, case-sensitive), one line, <= 64 characters
  std::string content;  // stored trimmed
  std::string origin;   // who wrote it, when not this tool; kept unchanged by update
  std::string updated;  // local date of the last add or update, YYYY-MM-DD
};

// The memory files of one harness, fixed when it is built and shared by all its agents.
struct MemoryDeps {
  std::string project_path;
  std::string user_path;
  std::string cluster_path;  // always empty in this program
  // The workspace as opened at the session's start: the project store is reached through it (as
  // ".vyx/memory.json"), so a command that swaps the workspace for a link moves nothing. Null: the
  // folder two levels above project_path, opened at each use.
  std::shared_ptr<base::OpenedDir> workspace;

  // The file of a scope: "project", "user", or "cluster" when it has a path; other names fail.
  base::Result<std::string> Path(std::string_view scope) const;
};

// The memory files of a workspace: "<workspace>/.vyx/memory.json" and "<settings home>/memory.json".
MemoryDeps MemoryDepsFor(const std::string& workspace);

// The cap on a store's file as written, final line feed included.
inline constexpr size_t kMemoryCapBytes = 4096;
// Longest key, in characters.
inline constexpr size_t kMemoryKeyMaxRunes = 64;

// Arguments of one `memory` call.
struct MemoryArgs {
  std::string action;   // list, find, add, update, delete
  std::string scope;    // empty: "project", or every scope for list
  std::string key;
  std::string content;
};

// Reads the argument object of a `memory` call.
base::Status FromJson(const base::Json& json, MemoryArgs* out);

// Runs one `memory` call under the process-wide memory lock and returns the text for the model.
// Failures carry the message the model sees after "error: "; nothing is written on any failure.
base::Result<std::string> RunMemory(const MemoryDeps& deps, const MemoryArgs& args);

// The handler body of the `memory` tool: decodes the argument text, then RunMemory.
base::Result<std::string> MemoryCall(const MemoryDeps& deps, std::string_view arguments);

// Registers the built-in tool `memory` bound to deps.
base::Status RegisterMemory(Registry& registry, MemoryDeps deps);

// The trust notice for a project store that the workspace already carries (it may come with a
// repository somebody else wrote), or "" when there is none (a link in its place counts as none:
// it is never read). Reads without the memory lock.
std::string ProjectMemoryNotice(const base::OpenedDir& workspace);

// Pieces of the tool, exposed for tests and for other producers of memory files.
namespace memory_internal {

// Where a store's file is: below an opened folder (the workspace, or the settings home), in its
// folder `dirs` ("" or ".vyx"), named `name`; `path` shows it. Folders below the root and the file
// itself are never reached through a link: commands may plant one in the workspace's ".vyx".
struct MemoryPlace {
  std::shared_ptr<base::OpenedDir> root;
  std::string dirs;
  std::string name;
  std::string path;
};
base::Result<MemoryPlace> PlaceOf(const MemoryDeps& deps, std::string_view scope);

// Entries of one store; a missing or blank file is an empty store. `label` names the scope in
// errors. A file that does not decode is reported as corrupted and left untouched; a link or a
// pipe in its place is refused unread.
base::Result<std::vector<MemoryEntry>> LoadMemory(const MemoryPlace& place, std::string_view label);
// The file form: a two-space indented JSON array plus one line feed.
std::string EncodeMemory(const std::vector<MemoryEntry>& entries);
// Writes one store when its file form fits the cap; returns the bytes written. The store's folder
// is made when missing; a link in place of it is refused, not followed, and the file is replaced
// by the folder's descriptor.
base::Result<size_t> SaveMemory(const MemoryPlace& place, std::string_view label,
                                const std::vector<MemoryEntry>& entries);

struct MutateOutcome {
  size_t bytes = 0;
  size_t entries = 0;
};
using MemoryChange =
    std::function<base::Result<std::vector<MemoryEntry>>(std::vector<MemoryEntry> entries)>;
// One read-change-write cycle on the store of a scope. The caller holds the memory lock.
base::Result<MutateOutcome> MutateMemory(const MemoryDeps& deps, std::string_view scope,
                                         const MemoryChange& change);

// Listing of one scope, or of every scope when scope is empty.
base::Result<std::string> ListMemory(const MemoryDeps& deps, std::string_view scope);
// Entries matching a term: exact keys, then keys containing it, then contents containing it,
// all without regard to case.
std::string FindMemory(const std::vector<MemoryEntry>& entries, std::string_view label,
                       std::string_view path, std::string_view term);
void WriteMemoryEntry(std::string& out, std::string_view key, std::string_view content,
                      std::string_view origin, std::string_view updated);

// The trimmed key, or why it cannot be one.
base::Result<std::string> ValidMemoryKey(std::string_view key);
// Position of the entry whose key equals key exactly, or -1.
int IndexOfKey(const std::vector<MemoryEntry>& entries, std::string_view key);
// Today's local date, YYYY-MM-DD.
std::string MemoryDate();

}  // namespace memory_internal

}  // namespace vyx::tools
