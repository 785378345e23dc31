/*
 * Turns a program's start options into a confined start bound to one project folder.
 * ConfineToProject gathers the sandbox rules, with DesktopSecretFolders as the hidden part, then
 * sets the environment, folder and session in the options and gives both to the sandbox, whose
 * status it returns. The hidden list must be filled before the readable paths are held against it.
 */
#include "tavlo/internal/desktop/files/project_confinement.h"

#include <algorithm>

#include "base/child_env.h"
#include "base/fs.h"
#include "base/sandbox.h"
#include "base/secret_folders.h"
#include "tavlo/internal/desktop/config/vyxh_home.h"

namespace tavlo::desktop {
std::vector<std::string> DesktopSecretFolders() {
  std::vector<std::string> out = base::OwnSecretFolders({VyxHome()}).hidden;
  for (const std::string& data : base::ServerDataFolders(VyxHome())) base::AddPathAndReal(&out, data);
  return out;
}

base::Status ConfineToProject(const std::string& folder, int folder_fd, const std::vector<std::string>& readable,
                              const std::vector<std::string>& extra, base::ProcessOptions* options) {
  const base::Sandbox* sandbox = base::SystemSandbox();
  // Returns before options is touched.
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
    // A secret path is dropped without an error, and the program can still start.
    if (!secret) rules.open.push_back(path);
  }
  // Replaces any environment the caller had put in options; variables to add go through extra.
  options->env = base::StripSecretEnv(extra);
  options->cwd_dir = folder_fd;
  // No terminal to reach, and a process group of its own.
  options->new_session = true;
  return sandbox->Confine(rules, options);
}

}  // namespace tavlo::desktop
