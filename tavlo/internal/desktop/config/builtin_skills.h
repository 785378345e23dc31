// The desktop's built-in skills: name and SKILL.md text, written into the harness's skills folder
// at every start (unless the user switched the skill off).
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::desktop {

// "tavlo-auto": how the agent, as the desktop's automation operator, works out, tries and saves
// an automation task.
const std::vector<std::pair<std::string_view, std::string_view>>& BuiltinSkills();

}  // namespace tavlo::desktop
