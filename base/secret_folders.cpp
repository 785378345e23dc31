/*
 * Gathers the folders to be hidden and those left open beneath them, passing each settings home
 * and desktop folder through AddPathAndReal, while server data folders come separately from
 * records kept in a settings home.
 */
#include "base/secret_folders.h"

#include <algorithm>
#include <cstdlib>

#include "base/folder_records.h"
#include "base/fs.h"

namespace base {

void AddPathAndReal(std::vector<std::string>* out, const std::string& path) {
  if (path.empty()) return;
  auto abs = AbsPath(path);
  if (!abs) return;
  const std::string clean = CleanPath(*abs);
  // With /a a link to /b, "/a/x" adds /a/x and /b/x. Where no link is involved, or resolving
  // fails, both are the same and the search drops the second.
  for (const std::string& p : {clean, RealPathWalkUp(clean).value_or(clean)}) {
    if (std::find(out->begin(), out->end(), p) == out->end()) out->push_back(p);
  }
}

std::vector<std::string> DesktopConfigFolders() {
  std::string conf;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && IsAbsPath(xdg)) {
    conf = xdg;
  } else if (std::string home = HomeDir(); !home.empty()) {
    conf = JoinPath(home, ".config");
  } else {
    return {};
  }
  return {JoinPath(conf, "tavlo"), JoinPath(conf, "vyx-harness-ui")};
}

SecretFolders OwnSecretFolders(const std::vector<std::string>& settings_homes) {
  SecretFolders out;
  for (const std::string& home : settings_homes) {
    AddPathAndReal(&out.hidden, home);
    // The skills path is resolved by itself, so a skills folder that is a link also opens its
    // target.
    if (auto abs = AbsPath(home)) AddPathAndReal(&out.open, JoinPath(CleanPath(*abs), "skills"));
  }
  for (const std::string& folder : DesktopConfigFolders()) AddPathAndReal(&out.hidden, folder);
  return out;
}

std::vector<std::string> ServerDataFolders(const std::string& settings_home) {
  return RecordedFolders(JoinPath(settings_home, std::string(kServerDataRecords)));
}

}  // namespace base
