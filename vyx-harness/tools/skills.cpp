#include "vyx-harness/tools/skills.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/term/clip.h"

namespace vyx::tools {

void SkillCatalog::Put(const std::string& name, std::string text) {
  if (entries_.find(name) == entries_.end()) {
    order_.insert(std::upper_bound(order_.begin(), order_.end(), name), name);
  }
  entries_[name] = std::move(text);
}

std::optional<std::string> SkillCatalog::Load(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::string SkillCatalog::Summary(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? "" : SkillSummary(it->second);
}

namespace {

// The names of the entries of dir that are real folders (not links), sorted; none when unreadable.
std::vector<std::string> SubFolders(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Summaries are one line of at most this many characters (plus "…" when cut).
constexpr int kSummaryRunes = 80;

void LoadFolder(const std::string& dir, SkillCatalog& catalog) {
  for (const auto& name : SubFolders(dir)) {
    auto text = base::ReadFile(dir + "/" + name + "/SKILL.md");
    if (!text) continue;
    catalog.Put(name, std::move(*text));
  }
}

}  // namespace

std::shared_ptr<const SkillCatalog> LoadSkillsFrom(const std::string& settings_home, const std::string& workspace) {
  auto catalog = std::make_shared<SkillCatalog>();
  LoadFolder(base::JoinPath(settings_home, "skills"), *catalog);
  LoadFolder(base::JoinPath(workspace, ".vyx/skills"), *catalog);
  return catalog;
}

std::shared_ptr<const SkillCatalog> LoadSkills(const std::string& workspace) {
  return LoadSkillsFrom(config::Home(), workspace);
}


std::string SkillSummary(std::string_view text) {
  bool front_matter = false;
  for (const auto& raw : base::Split(text, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (!front_matter) {
      if (line == "---") {
        front_matter = true;
        continue;
      }
      if (line.empty()) continue;
      size_t hashes = line.find_first_not_of('#');
      std::string rest = hashes == std::string::npos ? "" : line.substr(hashes);
      return term::ClipRunes(base::TrimSpace(rest), kSummaryRunes);
    }
    if (line == "---" || line == "...") {
      front_matter = false;
      continue;
    }
    if (base::HasPrefix(line, "description:")) {
      std::string value = base::TrimSpace(std::string_view(line).substr(12));
      size_t b = value.find_first_not_of("\"'");
      size_t e = value.find_last_not_of("\"'");
      value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
      if (!value.empty()) return term::ClipRunes(value, kSummaryRunes);
    }
  }
  return "";
}

namespace {

struct SkillArgs {
  std::string name;
};
base::Status FromJson(const base::Json& j, SkillArgs* a) { return ReadField(j, "name", &a->name); }

}  // namespace

base::Status RegisterSkill(Registry& registry, std::shared_ptr<const SkillCatalog> catalog) {
  return registry.Register("skill", [catalog](const base::Context&, std::string_view arguments) -> base::Result<Result> {
    SkillArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    if (!catalog || catalog->Empty()) return TextResult("no skills are available in this session");
    if (args.name.empty()) return base::Errf("name is required; available skills: {}", base::ListText(catalog->Names()));
    if (auto text = catalog->Load(args.name)) {
      return TextResult(fmt::format("skill {} loaded; follow its instructions for the task at hand:\n\n{}",
                                    base::Quote(args.name), *text));
    }
    return base::Errf("unknown skill {}; available skills: {}", base::Quote(args.name),
                      base::ListText(catalog->Names()));
  });
}

}  // namespace vyx::tools
