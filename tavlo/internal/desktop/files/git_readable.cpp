#include "tavlo/internal/desktop/files/git_readable.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/child_env.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "tavlo/internal/appcfg/config.h"

namespace tavlo::desktop {
namespace {

constexpr size_t kMaxGitFile = 64 * 1024;

// The real path of path, or nothing where it does not exist.
std::optional<std::string> Real(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  auto real = base::RealPathWalkUp(path);
  if (!real) return std::nullopt;
  return *real;
}

// path as written in a file of dir: absolute, or relative to dir.
std::string FromFileOf(const std::string& dir, std::string_view path) {
  std::string p(path);
  return base::CleanPath(base::IsAbsPath(p) ? p : base::JoinPath(dir, p));
}

// A regular file's first line, trimmed (not a link: a file git writes is never one).
std::optional<std::string> FirstLine(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::ReadFile(path, kMaxGitFile);
  if (!text) return std::nullopt;
  return base::TrimSpace(text->substr(0, text->find('\n')));
}

// core.worktree of the git config file at path, as written ("" without one).
std::string CoreWorktree(const std::string& path) {
  auto text = base::ReadFile(path, kMaxGitFile);
  if (!text) return "";
  std::string section;
  for (const std::string& raw : base::Split(*text, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = base::ToLowerAscii(base::TrimSpace(line.substr(1, line.find(']') - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (section != "core" || eq == std::string::npos) continue;
    if (base::ToLowerAscii(base::TrimSpace(line.substr(0, eq))) != "worktree") continue;
    std::string value = base::TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

}  // namespace

std::vector<std::string> OutsideGitFolders(const std::string& folder) {
  auto work = Real(folder);
  if (!work) return {};
  auto dot_git = FirstLine(base::JoinPath(*work, ".git"));
  if (!dot_git || !dot_git->starts_with("gitdir:")) return {};
  auto git_dir = Real(FromFileOf(*work, base::TrimSpace(dot_git->substr(7))));
  // Inside the folder it is readable already, and what it names must not widen the grant.
  if (!git_dir || !base::IsDir(*git_dir) || base::PathWithin(*git_dir, *work)) return {};
  if (auto common_file = FirstLine(base::JoinPath(*git_dir, "commondir"))) {
    // A linked worktree: its folder lies in its repository's, and names this worktree's ".git".
    auto common = Real(FromFileOf(*git_dir, *common_file));
    auto back = FirstLine(base::JoinPath(*git_dir, "gitdir"));
    if (!common || !back || !base::PathWithin(*git_dir, *common)) return {};
    if (Real(FromFileOf(*git_dir, *back)) != base::JoinPath(*work, ".git")) return {};
    return {*common};
  }
  // A submodule: its folder in the superproject names this work tree as its own.
  std::string worktree = CoreWorktree(base::JoinPath(*git_dir, "config"));
  if (worktree.empty() || Real(FromFileOf(*git_dir, worktree)) != *work) return {};
  return {*git_dir};
}

std::vector<std::string> UserGitConfiguration() {
  std::vector<std::string> out;
  // Each by its path and the real path it leads to (a dotfiles checkout's link).
  auto add = [&](const std::string& path) {
    if (path.empty() || !base::IsAbsPath(path)) return;
    const std::string clean = base::CleanPath(path);
    for (const std::string& p : {clean, base::RealPathWalkUp(clean).value_or(clean)}) {
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
  };
  if (std::string home = base::HomeDir(); !home.empty()) add(base::JoinPath(home, ".gitconfig"));
  if (auto conf = appcfg::UserConfigDir()) add(base::JoinPath(*conf, "git"));
  // The files the configuration names, as git reads them (with "~/" expanded), each after the file
  // that names it. Run in "/", where no repository's configuration is read.
  base::ProcessOptions o;
  o.argv = {"git", "config", "--includes", "--show-origin", "-z", "--type=path", "--get-regexp",
            R"(^(core\.(excludesfile|attributesfile)|include\.path|includeif\..*\.path)$)"};
  o.cwd = "/";
  o.env = base::StripSecretEnv({});
  o.env->push_back("GIT_CONFIG_NOSYSTEM=1");
  o.env->push_back("GIT_CEILING_DIRECTORIES=/");
  auto run = base::RunCaptured(std::move(o));
  if (!run || !run->status.Success()) return out;
  // Records of "file:ORIGIN", then "KEY\nVALUE", each ended by a NUL byte.
  std::vector<std::string> fields = base::Split(run->out, std::string_view("\0", 1));
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (!fields[i].starts_with("file:")) continue;
    const std::string origin = fields[i].substr(5);
    const std::string& entry = fields[i + 1];
    size_t nl = entry.find('\n');
    if (nl == std::string::npos) continue;
    std::string key = entry.substr(0, nl), value = entry.substr(nl + 1);
    // An include's relative path is relative to the file that names it.
    if (key.ends_with(".path") && !value.empty() && !base::IsAbsPath(value)) {
      value = base::JoinPath(base::DirName(origin), value);
    }
    add(value);
  }
  return out;
}

}  // namespace tavlo::desktop
