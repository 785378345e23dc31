/*
 * Puts the possible places of the executable in order and takes the first usable one; a configured
 * path that fails the check is no error, the search just moves on.
 */
#include "tavlo/pkg/vyxhserver/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/process.h"

namespace tavlo::vyxhserver {

std::vector<std::string> VyxhCandidates(const std::string& configured) {
  std::vector<std::string> out;
  if (!configured.empty()) out.push_back(configured);
  if (std::string self = base::CurrentExecutable().value_or(""); !self.empty()) out.push_back(base::JoinPath(base::DirName(self), "vyxh"));
  if (std::string home = base::HomeDir(); !home.empty()) out.push_back(base::JoinPath(home, "bin/vyxh"));
  for (const char* p : {"/opt/homebrew/bin/vyxh", "/usr/local/bin/vyxh", "/usr/bin/vyxh", "vyxh"}) out.push_back(p);
  return out;
}

std::string Lookup(const std::string& candidate) {
  if (candidate.empty()) return "";
  if (candidate.find('/') == std::string::npos) {
    auto found = base::LookPath(candidate);
    return found ? *found : "";
  }
  struct stat st;
  // stat follows symbolic links, so a link is judged by its target. One execute bit for owner,
  // group or others is enough: 0700 passes, 0644 does not.
  if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return "";
  return candidate;
}

std::string ResolveVyxhBin(const std::string& configured) {
  for (const std::string& c : VyxhCandidates(configured)) {
    if (std::string path = Lookup(c); !path.empty()) return path;
  }
  return "";
}

}  // namespace tavlo::vyxhserver
