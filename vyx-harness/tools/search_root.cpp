#include "vyx-harness/tools/search_root.h"

#include "base/fs.h"
#include "vyx-harness/tools/fs_policy.h"

namespace vyx::tools {

base::Result<std::string> SearchRoot(const std::string& workspace, const FsPolicy* policy,
                                     std::string_view path) {
  std::string root = workspace;
  if (!path.empty()) {
    if (policy != nullptr) {
      VYX_ASSIGN_OR_RETURN(root, policy->CheckRead(path));
    } else {
      root = base::IsAbsPath(path) ? base::CleanPath(path) : base::JoinPath(workspace, path);
    }
  }
  auto abs = base::AbsPath(root);
  return abs ? *abs : root;
}

}  // namespace vyx::tools
