/*
 * Finds signs of an X server and its cookie files from a list of "K=V" entries, and removes the
 * display variables from such a list. Both operations match names through the same helper, so they
 * agree on what counts as an entry for a variable.
 */
#include "vyx-harness/tools/display_access.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"

namespace vyx::tools {

namespace {

constexpr std::string_view kDisplayNames[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"};

// Whether a "K=V" entry sets name.
bool Sets(const std::string& entry, std::string_view name) {
  // The strict size check keeps the index in range; "DISPLAY=:0" matches DISPLAY, "DISPLAYS=1"
  // does not.
  return entry.size() > name.size() && entry[name.size()] == '=' && base::HasPrefix(entry, name);
}

// The value of name in env, or "".
std::string ValueOf(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    // The first of duplicate entries wins.
    if (Sets(entry, name)) return entry.substr(name.size() + 1);
  }
  return "";
}

}  // namespace

DisplayAccess FindDisplay(const std::vector<std::string>& env) {
  DisplayAccess out;
  out.x_server = !ValueOf(env, "DISPLAY").empty() || base::HoldsEntries(kXSocketDir).value_or(false);
  std::vector<std::string> candidates = {ValueOf(env, "XAUTHORITY")};
  if (std::string home = ValueOf(env, "HOME"); !home.empty())
    candidates.push_back(base::JoinPath(home, ".Xauthority"));
  for (const std::string& path : candidates) {
    // Also drops the empty string left by an unset XAUTHORITY.
    if (!base::IsAbsPath(path)) continue;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) continue;
    std::string cookie(real);
    ::free(real);
    struct stat st {};
    if (::stat(cookie.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Both candidates may resolve to one file, which is listed once.
    if (std::find(out.cookies.begin(), out.cookies.end(), cookie) == out.cookies.end())
      out.cookies.push_back(cookie);
  }
  return out;
}

void StripDisplayEnv(std::vector<std::string>* env) {
  std::erase_if(*env, [](const std::string& entry) {
    return std::any_of(std::begin(kDisplayNames), std::end(kDisplayNames),
                       [&](std::string_view name) { return Sets(entry, name); });
  });
}

}  // namespace vyx::tools
