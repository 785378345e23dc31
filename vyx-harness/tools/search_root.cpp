/*
 * Turns the optional path of a search into an absolute root and, with a policy, opens it through
 * that policy. Refusals by the policy come back as errors, while other failures to open give a
 * root without a descriptor, so the search finds nothing instead of failing.
 */
#include "vyx-harness/tools/search_root.h"

#include <fcntl.h>

#include "base/fs.h"
#include "vyx-harness/tools/fs_policy.h"
#include "vyx-harness/tools/hidden_paths.h"
#include "vyx-harness/tools/kernel_views.h"
#include "vyx-harness/tools/listed_names.h"

namespace vyx::tools {

base::Result<WalkRoot> SearchRoot(const std::string& workspace, const FsPolicy* policy, std::string_view path) {
  std::string root = workspace;
  if (!path.empty()) {
    if (policy != nullptr) {
      VYX_ASSIGN_OR_RETURN(root, policy->CheckRead(UnescapedPath(policy->Resolve(path))));
    } else {
      root = base::IsAbsPath(path) ? base::CleanPath(path) : base::JoinPath(workspace, path);
    }
  }
  // When no absolute form can be had, root stays as it was.
  auto abs = base::AbsPath(root);
  if (abs) root = *abs;
  if (policy == nullptr) return OpenWalkRoot(root);
  auto opened = policy->OpenRead(path.empty() ? std::string_view(root) : path, root, O_PATH, "open");
  if (!opened) {
    const base::Error& e = opened.error();
    // These three kinds mean the policy said no, which the caller must hear about.
    if (e.As<OutsideRoot>() != nullptr || e.As<KernelView>() != nullptr || e.As<HiddenPath>() != nullptr) {
      return base::Err(opened.error());
    }
    return WalkRoot{root, base::UniqueFd()};
  }
  return WalkRoot{root, std::move(*opened), HiddenBelow(root, {policy->Workspace(), policy->WorkspaceReal()})};
}

}  // namespace vyx::tools
