/*
 * Collects skill texts from two folders into a SkillCatalog and answers the skill tool from it.
 * LoadSkillsFrom runs LoadFolder on the settings home and then on the workspace; each SKILL.md
 * that is read goes in through Put, and each failure other than "not found" is kept through
 * Refuse. The handler made by RegisterSkill then only looks things up, and SkillSummary derives
 * the one-line text from a skill on demand.
 */
#include "vyx-harness/tools/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/term/clip.h"

namespace vyx::tools {

void SkillCatalog::Put(const std::string& name, std::string text) {
  // order_ holds each name once and stays sorted, because a new name is inserted at its place;
  // replacing a text leaves order_ alone.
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

void SkillCatalog::Refuse(const std::string& name, std::string why) { refused_[name] = std::move(why); }

std::optional<std::string> SkillCatalog::Refusal(const std::string& name) const {
  // A loaded text hides the refusal whichever of the two was recorded first.
  if (entries_.count(name) > 0) return std::nullopt;
  auto it = refused_.find(name);
  if (it == refused_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The names of the entries of the open folder dir_fd that are folders or links, sorted; none when
// unreadable.
std::vector<std::string> SubFolders(int dir_fd) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing works
  // on one of its own. Opening "." anew also gives it a separate read position, and dir_fd stays
  // usable for the caller.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  // On failure the descriptor has not been taken over and must be closed by hand.
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are looked at, not followed, and are kept in the list: LoadFolder can then refuse them
    // by name instead of passing over them silently.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Summaries are one line of at most this many characters (plus "…" when cut).
constexpr int kSummaryRunes = 80;

// The skills in the folder rel below the open folder root_fd; shown names that folder.
void LoadFolder(int root_fd, std::string_view rel, const std::string& shown, SkillCatalog& catalog) {
  auto dir = base::OpenOwnDirsAt(root_fd, rel, shown, 0755, false);
  if (!dir) return;
  for (const auto& name : SubFolders(dir->get())) {
    std::string folder = base::JoinPath(shown, name);
    // The lambda gives the macro's early return a place to land, so a skill that fails ends its
    // own attempt and not the whole loop.
    auto text = [&]() -> base::Result<std::string> {
      VYX_ASSIGN_OR_RETURN(base::UniqueFd skill, base::OpenOwnDirAt(dir->get(), name, folder, 0755, false));
      return base::ReadOwnFileAt(skill.get(), "SKILL.md", base::JoinPath(folder, "SKILL.md"));
    }();
    if (text) {
      catalog.Put(name, std::move(*text));
    } else if (!text.error().Is(base::ErrorKind::kNotFound)) {
      catalog.Refuse(name, text.error().Message());
    }
  }
}

}  // namespace

std::shared_ptr<const SkillCatalog> LoadSkillsFrom(const std::string& settings_home, const base::OpenedDir& workspace) {
  auto catalog = std::make_shared<SkillCatalog>();
  base::OpenedDir home(settings_home);
  // The home goes first, so that Put lets a workspace skill of the same name replace its text.
  if (auto fd = home.Fd()) LoadFolder(*fd, "skills", base::JoinPath(settings_home, "skills"), *catalog);
  if (auto ws = workspace.Fd()) LoadFolder(*ws, ".vyx/skills", base::JoinPath(workspace.Path(), ".vyx/skills"), *catalog);
  return catalog;
}

std::shared_ptr<const SkillCatalog> LoadSkills(const base::OpenedDir& workspace) {
  return LoadSkillsFrom(config::Home(), workspace);
}


// Walks the lines with one flag for being inside front matter. If the closing marker never comes,
// all remaining lines count as front matter, and without a description the result is "".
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
      // "## Deploy" gives 2, and the rest is trimmed to "Deploy". A line of nothing but "#" gives
      // an empty summary and still ends the search.
      size_t hashes = line.find_first_not_of('#');
      std::string rest = hashes == std::string::npos ? "" : line.substr(hashes);
      return term::ClipRunes(base::TrimSpace(rest), kSummaryRunes);
    }
    if (line == "---" || line == "...") {
      front_matter = false;
      continue;
    }
    if (base::HasPrefix(line, "description:")) {
      // 12 is the length of "description:". Quotes are then stripped from both ends, so '' becomes
      // empty and the search goes on into the body.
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
  // The captured copy of the pointer keeps the catalog alive as long as the handler.
  return registry.Register("skill", [catalog](const base::Context&, std::string_view arguments) -> base::Result<Result> {
    SkillArgs args;
    VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &args));
    // Asked before the check for an empty catalog: when the only skill was refused, the model
    // should hear why and not that there are none.
    if (catalog) {
      if (auto why = catalog->Refusal(args.name)) return base::Errf("skill {} was not loaded: {}", base::Quote(args.name), *why);
    }
    if (!catalog || catalog->Empty()) return TextResult("no skills are available in this session");
    // From here on the catalog has at least one skill, so the errors can list names to choose
    // from.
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
