#include "vyx-harness/tools/hidden_paths.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/text.h"
#include "vyx-harness/config/file.h"

namespace vyx::tools {

namespace {

base::Mutex g_mu;
std::vector<std::string>& ExtraFolders() VYX_REQUIRES(g_mu) {
  static auto* dirs = new std::vector<std::string>();
  return *dirs;
}

std::string Absolute(const std::string& path) {
  if (path.empty()) return "";
  auto abs = base::AbsPath(path);
  return abs ? base::CleanPath(*abs) : "";
}

// The real path as far as it exists, the rest of the path appended unchanged.
std::string RealAsFar(const std::string& path) {
  auto real = base::RealPathWalkUp(path);
  return real ? *real : path;
}

void AddBoth(std::vector<std::string>* out, const std::string& path) {
  std::string abs = Absolute(path);
  if (abs.empty()) return;
  for (const std::string& p : {abs, RealAsFar(abs)}) {
    if (std::find(out->begin(), out->end(), p) == out->end()) out->push_back(p);
  }
}

std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && base::IsAbsPath(xdg)) return xdg;
  std::string home = base::HomeDir();
  return home.empty() ? "" : base::JoinPath(home, ".config");
}

}  // namespace

bool PathWithin(const std::string& path, const std::string& dir) {
  if (dir == "/") return base::HasPrefix(path, "/");
  return path == dir || (base::HasPrefix(path, dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

HiddenPaths ProcessHiddenPaths() {
  HiddenPaths out;
  const std::string home = config::Home();
  AddBoth(&out.hidden, home);
  AddBoth(&out.open, base::JoinPath(Absolute(home), "skills"));
  if (std::string conf = UserConfigDir(); !conf.empty()) {
    AddBoth(&out.hidden, base::JoinPath(conf, "tavlo"));
    AddBoth(&out.hidden, base::JoinPath(conf, "vyx-harness-ui"));
  }
  base::MutexLock lock(g_mu);
  for (const std::string& dir : ExtraFolders()) AddBoth(&out.hidden, dir);
  return out;
}

void HideFolder(const std::string& dir) {
  std::string abs = Absolute(dir);
  if (abs.empty()) return;
  base::MutexLock lock(g_mu);
  auto& dirs = ExtraFolders();
  if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(abs);
}

bool IsHiddenPath(const std::string& path, const std::vector<std::string>& also_open) {
  HiddenPaths paths = ProcessHiddenPaths();
  std::vector<std::string> open = paths.open;
  open.insert(open.end(), also_open.begin(), also_open.end());
  std::string clean = base::CleanPath(path);
  for (const std::string& p : {clean, RealAsFar(clean)}) {
    for (const std::string& hidden : paths.hidden) {
      if (!PathWithin(p, hidden)) continue;
      // An open folder counts only inside the hidden one: a workspace that holds the settings
      // home does not open it.
      bool opened = std::any_of(open.begin(), open.end(), [&](const std::string& o) {
        return PathWithin(o, hidden) && PathWithin(p, o);
      });
      if (!opened) return true;
    }
  }
  return false;
}

base::Error HiddenPathRefusal(const std::string& path) {
  return base::Error(fmt::format("access to {} is refused: it lies in the harness's own settings home, server data "
                                 "or desktop configuration, which no tool and no command may use",
                                 base::Quote(path)))
      .WithPayload(HiddenPath{});
}

std::vector<std::string> HiddenBelow(const std::string& root, const std::vector<std::string>& also_open) {
  std::vector<std::string> out;
  std::string clean = base::CleanPath(root);
  for (const std::string& r : {clean, RealAsFar(clean)}) {
    for (const std::string& hidden : ProcessHiddenPaths().hidden) {
      if (hidden == r || !PathWithin(hidden, r) || !IsHiddenPath(hidden, also_open)) continue;
      std::string rel = hidden.substr(r == "/" ? 1 : r.size() + 1);
      if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
    }
  }
  return out;
}

}  // namespace vyx::tools
