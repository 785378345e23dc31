// The folder a search (glob, grep) starts from.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vyx::tools {

class FsPolicy;

// Without path: the workspace, unchecked. With one: the policy's read check resolves it against the
// workspace and applies the read limit (without a policy it is only resolved). Made absolute.
base::Result<std::string> SearchRoot(const std::string& workspace, const FsPolicy* policy,
                                     std::string_view path);

}  // namespace vyx::tools
