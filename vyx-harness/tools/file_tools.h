// The file tools: read (a numbered window of a text file's lines), write (create or replace a whole
// file) and edit (replace literal text). Every path goes through the workspace file policy first,
// and the tools open what it allowed through the policy (OpenRead, OpenWrite), by descriptors, so
// a path that changes after the check cannot lead elsewhere; writes replace files atomically. The handlers
// keep no state: what was read or written is remembered by the policy. Safe to run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::tools {

class FsPolicy;
class Artifacts;
struct WriteTarget;

inline constexpr int kReadDefaultLimit = 2000;
inline constexpr int kReadMaxLimit = 5000;
inline constexpr int kReadMaxLineChars = 2000;

// Replaces the file `target.name` in the opened folder `target.dir` atomically with data, keeping
// the permission bits of the file there (read through a link; 0644 when there is none). A symbolic
// link there is replaced by a regular file; its target is left alone. The temporary file is made
// and renamed by the folder's descriptor. `path` names the file in errors.
base::Status WriteFileNoFollow(const WriteTarget& target, const std::string& path, std::string_view data);

// The handlers, bound to the policy (never null).
Handler ReadHandler(std::shared_ptr<FsPolicy> policy);
Handler WriteHandler(std::shared_ptr<FsPolicy> policy);
Handler EditHandler(std::shared_ptr<FsPolicy> policy);

// Registers read, write and edit (bound to the policy) and glob and grep (bound to the workspace,
// the policy and the artifacts store) in that order. The harness calls it for every agent with its
// one policy and artifacts store.
base::Status RegisterFs(Registry& registry, const std::string& workspace, std::shared_ptr<FsPolicy> policy,
                        std::shared_ptr<Artifacts> artifacts);

}  // namespace vyx::tools
