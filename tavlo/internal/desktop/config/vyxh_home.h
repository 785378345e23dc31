// Where the harness keeps its settings as the desktop computes it: VYX_HOME trimmed, else ".vyx"
// in the user's home folder, else the relative ".vyx". Reads the environment; any thread.
#pragma once

#include <string>

namespace tavlo::desktop {

std::string VyxHome();
std::string VyxSettingsPath();  // settings.json of the settings home
std::string SkillsDir();        // skills
std::string VyxPluginsDir();    // plugins

}  // namespace tavlo::desktop
