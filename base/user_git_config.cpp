#include "base/user_git_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/child_env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace base {
namespace {

// The "git" folder of the user configuration folder, as git finds it: in $XDG_CONFIG_HOME where
// set, else in "~/.config".
std::optional<std::string> GitConfigFolder(const std::string& home) {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') return JoinPath(xdg, "git");
  if (home.empty()) return std::nullopt;
  return JoinPath(home, ".config/git");
}

// The file a credential helper of the store kind keeps its passwords in where it names one
// ("store --file PATH", "store --file=PATH"; "~/" expanded).
std::optional<std::string> StoreFile(const std::string& helper, const std::string& home) {
  std::vector<std::string> words = Fields(helper);
  if (words.empty() || (words[0] != "store" && !words[0].ends_with("git-credential-store"))) return std::nullopt;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string file;
    if (words[i] == "--file" && i + 1 < words.size()) file = words[i + 1];
    if (words[i].starts_with("--file=")) file = words[i].substr(7);
    if (file.starts_with("~/") && !home.empty()) file = JoinPath(home, file.substr(2));
    if (!file.empty()) return file;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> UserGitConfiguration() {
  const std::string home = HomeDir();
  const std::optional<std::string> git_conf = GitConfigFolder(home);
  // The files git reads, as they come: the configuration files (git's folder of the user
  // configuration folder is never granted whole: it may hold the credential store), then the files
  // they name (with "~/" expanded), each after the file that names it, asked of git in "/", where
  // no repository's configuration is read.
  std::vector<std::string> candidates;
  if (!home.empty()) candidates.push_back(JoinPath(home, ".gitconfig"));
  if (git_conf) {
    for (const char* name : {"config", "ignore", "attributes"}) candidates.push_back(JoinPath(*git_conf, name));
  }
  // The credential store's files, whose plain-text passwords a repository's filter must never read.
  std::vector<std::string> credentials;
  if (!home.empty()) credentials.push_back(JoinPath(home, ".git-credentials"));
  if (git_conf) credentials.push_back(JoinPath(*git_conf, "credentials"));
  ProcessOptions o;
  o.argv = {"git", "config", "--includes", "--show-origin", "-z", "--type=path", "--get-regexp",
            R"(^(core\.(excludesfile|attributesfile)|include\.path|includeif\..*\.path|credential\..*helper)$)"};
  o.cwd = "/";
  o.env = StripSecretEnv({});
  o.env->push_back("GIT_CONFIG_NOSYSTEM=1");
  o.env->push_back("GIT_CEILING_DIRECTORIES=/");
  auto run = RunCaptured(std::move(o));
  if (run && run->status.Success()) {
    // Records of "file:ORIGIN", then "KEY\nVALUE", each ended by a NUL byte.
    std::vector<std::string> fields = Split(run->out, std::string_view("\0", 1));
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (!fields[i].starts_with("file:")) continue;
      const std::string origin = fields[i].substr(5);
      const std::string& entry = fields[i + 1];
      size_t nl = entry.find('\n');
      if (nl == std::string::npos) continue;
      std::string key = entry.substr(0, nl), value = entry.substr(nl + 1);
      if (key.ends_with(".helper")) {
        if (auto file = StoreFile(value, home)) credentials.push_back(*file);
        continue;
      }
      // An include's relative path is relative to the file that names it.
      if (key.ends_with(".path") && !value.empty() && !IsAbsPath(value)) {
        value = JoinPath(DirName(origin), value);
      }
      candidates.push_back(value);
    }
  }
  std::vector<std::string> stores;
  for (const std::string& file : credentials) stores.push_back(RealPathWalkUp(file).value_or(file));
  std::vector<std::string> out;
  for (const std::string& path : candidates) {
    if (path.empty() || !IsAbsPath(path)) continue;
    const std::string clean = CleanPath(path);
    const std::string real = RealPathWalkUp(clean).value_or(clean);
    // Files only (a folder named here would be granted whole), and never a credential store.
    struct stat st;
    if (::stat(clean.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
    if (std::find(stores.begin(), stores.end(), real) != stores.end()) continue;
    // Each by its path and the real path it leads to (a dotfiles checkout's link).
    for (const std::string& p : {clean, real}) {
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  }
  return out;
}

}  // namespace base
