// The folder a search (glob, grep) starts from.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vyx-harness/tools/walk.h"

namespace vyx::tools {

class FsPolicy;

// Without path: the workspace. With one: the policy's read check resolves it against the workspace
// and applies the read limit (without a policy it is only resolved). The root is opened through the
// policy (beneath the workspace under the read limit); a root that cannot be opened (a missing one)
// is a root without a descriptor, which lists nothing. The path is made absolute.
base::Result<WalkRoot> SearchRoot(const std::string& workspace, const FsPolicy* policy, std::string_view path);

}  // namespace vyx::tools
