#include "tavlo/internal/desktop/files/project_confinement.h"

#include <algorithm>

#include "base/child_env.h"
#include "base/folder_records.h"
#include "base/fs.h"
#include "base/sandbox.h"
#include "tavlo/internal/appcfg/config.h"
#include "tavlo/internal/desktop/config/vyxh_home.h"

namespace tavlo::desktop {
namespace {

// Adds path (made absolute and clean) and the real path it leads to now.
void AddBoth(std::vector<std::string>* out, const std::string& path) {
  auto abs = base::AbsPath(path);
  if (!abs) return;
  std::string clean = base::CleanPath(*abs);
  for (const std::string& p : {clean, base::RealPathWalkUp(clean).value_or(clean)}) {
    if (std::find(out->begin(), out->end(), p) == out->end()) out->push_back(p);
  }
}

}  // namespace

std::vector<std::string> DesktopSecretFolders() {
  std::vector<std::string> out;
  AddBoth(&out, VyxHome());
  for (const std::string& data : base::RecordedFolders(base::JoinPath(VyxHome(), std::string(base::kServerDataRecords)))) {
    AddBoth(&out, data);
  }
  if (auto conf = appcfg::UserConfigDir()) {
    AddBoth(&out, base::JoinPath(*conf, "tavlo"));
    AddBoth(&out, base::JoinPath(*conf, "vyx-harness-ui"));
  }
  return out;
}

base::Status ConfineToProject(const std::string& folder, int folder_fd, const std::vector<std::string>& readable,
                              const std::vector<std::string>& extra, base::ProcessOptions* options) {
  const base::Sandbox* sandbox = base::SystemSandbox();
  if (!sandbox->Confines()) return base::Errf("本机没有可用的沙箱(Landlock 或 bubblewrap),不在项目目录中运行程序");
  base::SandboxRules rules;
  rules.workspace = base::CleanPath(base::AbsPath(folder).value_or(folder));
  rules.workspace_real = base::RealPathWalkUp(rules.workspace).value_or(rules.workspace);
  rules.workspace_fd = folder_fd;
  rules.read_limit = true;
  rules.write_limit = true;
  rules.hidden = DesktopSecretFolders();
  for (const std::string& path : readable) {
    // By the path and where it leads: a link to a secret is that secret.
    const std::string real = base::RealPathWalkUp(path).value_or(path);
    bool secret = std::any_of(rules.hidden.begin(), rules.hidden.end(), [&](const std::string& h) {
      return base::PathWithin(path, h) || base::PathWithin(real, h);
    });
    if (!secret) rules.open.push_back(path);
  }
  options->env = base::StripSecretEnv(extra);
  options->cwd_dir = folder_fd;
  // No terminal to reach, and a process group of its own.
  options->new_session = true;
  return sandbox->Confine(rules, options);
}

}  // namespace tavlo::desktop
