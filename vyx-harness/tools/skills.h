// Skills: instruction texts in folders ("<name>/SKILL.md") under the settings home's "skills" and
// the workspace's ".vyx/skills". A harness collects them once into a SkillCatalog; the system prompt
// lists them with one-line summaries and the `skill` tool hands one skill's full text to the model.
// A catalog is read-only after LoadSkills, so any task may read it without locking.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/opened_dir.h"
#include "vyx-harness/tools/registry.h"

namespace vyx::tools {

class SkillCatalog {
 public:
  SkillCatalog() = default;

  // Adds or replaces a skill (used while loading, and by tests).
  void Put(const std::string& name, std::string text);

  // The skill names sorted by bytes.
  std::vector<std::string> Names() const { return order_; }
  bool Empty() const { return order_.empty(); }
  // The whole SKILL.md text of an exact (case-sensitive) name.
  std::optional<std::string> Load(const std::string& name) const;
  // SkillSummary of the skill's text ("" for an unknown name).
  std::string Summary(const std::string& name) const;

  // A skill folder that was found but not read (a link in place of the folder or its SKILL.md, or
  // a SKILL.md that is not a regular file), and why; a skill of that name loaded from elsewhere
  // wins over it.
  void Refuse(const std::string& name, std::string why);
  std::optional<std::string> Refusal(const std::string& name) const;

 private:
  std::map<std::string, std::string> entries_;
  std::map<std::string, std::string> refused_;
  std::vector<std::string> order_;
};

// Reads <settings home>/skills, then <workspace>/.vyx/skills (through the workspace as the session
// opened it); a skill present in both keeps the workspace's text. Nothing is reached through a
// link: commands may plant them in the workspace. A link in place of a skill's folder or of its
// SKILL.md, or a SKILL.md that is not a regular file, is never read and is recorded as refused;
// other entries that are not folders, folders without SKILL.md (a "SKILL.md.disabled" does not
// count) and missing folders are skipped silently. Never fails.
std::shared_ptr<const SkillCatalog> LoadSkillsFrom(const std::string& settings_home, const base::OpenedDir& workspace);
// LoadSkillsFrom with the settings home of the configuration.
std::shared_ptr<const SkillCatalog> LoadSkills(const base::OpenedDir& workspace);

// The one-line summary of a SKILL.md text: the front matter's description when it has a non-empty
// one, else the first non-empty line outside the front matter without its leading "#"s; clipped to
// 80 characters plus "…". "" when there is none.
std::string SkillSummary(std::string_view text);

// Registers the `skill` tool bound to catalog (which may be null: no skills).
base::Status RegisterSkill(Registry& registry, std::shared_ptr<const SkillCatalog> catalog);

}  // namespace vyx::tools
