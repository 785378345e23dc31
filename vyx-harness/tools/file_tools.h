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

// Writes data as the file `target.name` of the opened folder `target.dir` would be written: a
// missing file is made (mode 0644); a regular file with one name that the user may write is
// replaced atomically by a new one with its permission bits (and, for root, its owner); one with
// other names (hard links) is written in place so that they all see it. A file without a write bit
// or that the system does not let the user write, a symbolic link (links are followed before:
// one here was swapped in meanwhile) and anything but a regular file are refused, changing
// nothing. The temporary file is made and renamed by the folder's descriptor. `path` names the
// file in errors.
base::Status WriteOver(const WriteTarget& target, const std::string& path, std::string_view data);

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
