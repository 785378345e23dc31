/*
 * Derives the settings, skills and plugins paths from one home folder, looked up anew on each
 * call.
 */
#include "tavlo/internal/desktop/config/vyxh_home.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"

namespace tavlo::desktop {

std::string VyxHome() {
  const char* env = std::getenv("VYX_HOME");
  // A VYX_HOME of blanks trims to "" and counts as unset.
  if (std::string home = base::TrimSpace(env ? env : ""); !home.empty()) return home;
  std::string user = base::HomeDir();
  return user.empty() ? ".vyx" : base::JoinPath(user, ".vyx");
}

std::string VyxSettingsPath() { return base::JoinPath(VyxHome(), "settings.json"); }
std::string SkillsDir() { return base::JoinPath(VyxHome(), "skills"); }
std::string VyxPluginsDir() { return base::JoinPath(VyxHome(), "plugins"); }

}  // namespace tavlo::desktop
