/*
 * Holds the built-in skills as one list of name and text, made on first use and never freed.
 */
#include "tavlo/internal/desktop/config/builtin_skills.h"

#include "tavlo/internal/desktop/config/builtin_skill_text.h"

namespace tavlo::desktop {
const std::vector<std::pair<std::string_view, std::string_view>>& BuiltinSkills() {
  static const auto* skills = new std::vector<std::pair<std::string_view, std::string_view>>{
      {"tavlo-auto", kTavloAutoSkill},
  };
  return *skills;
}

}  // namespace tavlo::desktop
