#include "tavlo/internal/desktop/files/git_readable.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"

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

// The repository whose work tree holds work (a real path without ".git" of its own, such as a
// package of a monorepo), found as git finds it: the nearest folder above holding ".git", not
// across a change of filesystem. Its top folder (the work tree, its ".git" folder inside) and the
// git folders outside that top which its ".git" file names; none where there is no such folder.
std::vector<std::string> EnclosingRepository(const std::string& work) {
  struct stat st;
  if (::stat(work.c_str(), &st) != 0) return {};
  const dev_t device = st.st_dev;
  for (std::string dir = base::DirName(work); dir != "/" && !dir.empty(); dir = base::DirName(dir)) {
    if (::stat(dir.c_str(), &st) != 0 || st.st_dev != device) return {};
    const std::string dot_git = base::JoinPath(dir, ".git");
    if (::lstat(dot_git.c_str(), &st) != 0) continue;
    std::vector<std::string> out = {dir};
    if (S_ISREG(st.st_mode)) {
      for (std::string& git_dir : OutsideGitFolders(dir)) out.push_back(std::move(git_dir));
    } else if (struct stat head; !S_ISDIR(st.st_mode) || ::stat(base::JoinPath(dot_git, "HEAD").c_str(), &head) != 0) {
      continue;  // not a repository's folder: git looks further up too
    }
    // The home folder's own repository (a dotfiles checkout) would open the whole home.
    if (dir == base::RealPathWalkUp(base::HomeDir()).value_or(base::HomeDir())) return {};
    return out;
  }
  return {};
}

}  // namespace

std::vector<std::string> OutsideGitFolders(const std::string& folder) {
  auto work = Real(folder);
  if (!work) return {};
  struct stat st;
  if (::lstat(base::JoinPath(*work, ".git").c_str(), &st) != 0) return EnclosingRepository(*work);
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

}  // namespace tavlo::desktop
