// The skill routes: the skills of the settings home, each a folder holding SKILL.md, or
// SKILL.md.disabled while it is turned off.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/opened_dir.h"
#include "base/unique_fd.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/ors/fields.h"
#include "vyx-harness/server/api.h"
#include "vyx-harness/server/http_surface.h"
#include "vyx-harness/server/server.h"
#include "vyx-harness/server/settings_raw.h"
#include "vyx-harness/tools/skills.h"

namespace vyx::server {

namespace http = base::http;
using base::OrderedJson;

namespace {

// A skill's on or off state is only the name its text is stored under. HandleAgentSkillEnabled
// therefore switches it with a rename, and ReadSkill learns it from the name that was found.
constexpr const char* kSkillFile = "SKILL.md";
constexpr const char* kDisabledFile = "SKILL.md.disabled";

struct SkillBody {
  std::string content;
};
struct EnabledBody {
  bool enabled = false;
};

// DecodeJSON calls FromJson without a qualifier, so the type of the record passed in picks between
// this overload and the one for EnabledBody.
base::Status FromJson(std::string_view text, SkillBody* out) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "skill"));
  return f.Get("content", &out->content);
}

base::Status FromJson(std::string_view text, EnabledBody* out) {
  VYX_ASSIGN_OR_RETURN(ors::Fields f, ors::Fields::Parse(text, "skill state"));
  return f.Get("enabled", &out->enabled);
}

// Follows links, so a dangling link counts as absent, as does a path whose stat fails for some
// other reason.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Checks {name}; false once it has answered 400.
bool CheckName(const http::ServerRequest& r, http::ServerResponse& w, std::string* name) {
  *name = r.matches.size() > 1 ? r.matches[1] : "";
  // A route match without a capture leaves the name empty, which ValidSkillName refuses, so that
  // case ends in the same 400.
  if (auto st = ValidSkillName(*name); !st) {
    WriteError(w, 400, "invalid_request", st.error().Message(), "name");
    return false;
  }
  return true;
}

void NotFound(http::ServerResponse& w, const std::string& name) {
  WriteError(w, 404, "not_found", "技能不存在: " + name);
}

struct SkillText {
  std::string file;  // the path of the file read
  std::string text;
  bool disabled = false;
};

// A skill's SKILL.md, else its SKILL.md.disabled. Neither the folder nor the file is reached
// through a link (commands may plant one, say to /proc/self/environ), nor is a pipe waited on;
// kNotFound when the folder holds neither file.
base::Result<SkillText> ReadSkill(const std::string& folder) {
  // Both names are tried through this one descriptor, so the two tries look into the same folder
  // even if its path is renamed in between.
  VYX_ASSIGN_OR_RETURN(base::UniqueFd dir, base::OpenOwnDirAt(AT_FDCWD, folder, folder, 0755, false));
  SkillText out;
  // The order decides which text counts: with both files present SKILL.md is read and the skill is
  // reported as enabled.
  for (const char* name : {kSkillFile, kDisabledFile}) {
    out.file = base::JoinPath(folder, name);
    // This compares pointers, not text. It holds because the loop runs over the two constants
    // themselves; a name built at run time would not match.
    out.disabled = name == kDisabledFile;
    auto text = base::ReadOwnFileAt(dir.get(), name, out.file);
    if (text) {
      out.text = std::move(*text);
      return out;
    }
    // Only a missing file leads on to the second name. Another failure on SKILL.md is returned, so
    // the disabled text never stands in for an enabled one that could not be read.
    if (!text.error().Is(base::ErrorKind::kNotFound)) return base::Err(text.error());
  }
  return base::Err(base::PathError("open", base::JoinPath(folder, kSkillFile), ENOENT));
}

}  // namespace

std::string SkillsDir() { return base::JoinPath(config::Home(), "skills"); }

// An accepted name is a single path component, so joined to SkillsDir() it stays directly below
// it: "a/b", "a\b" and ".." are refused. A name such as ".x" passes here although the list leaves
// it out. The cast to unsigned char matters for UTF-8 names, whose bytes from 0x80 up would be
// negative in a signed char and count as control characters.
base::Status ValidSkillName(std::string_view name) {
  // Control characters too (a decoded "%00" above all): no such name reaches a file-system call.
  bool bad = name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
             std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (bad) return base::Errf("非法技能名: {}", name);
  return base::Ok();
}

void Server::HandleAgentSkillsGet(const http::ServerRequest&, http::ServerResponse& w) {
  const std::string dir = SkillsDir();
  const bool writable = SettingsWritable(dir);
  std::vector<std::string> names;
  // A skills folder that cannot be opened, for one because no skill was ever saved, gives an empty
  // list with status 200 and not an error.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // readdir returns entries in no fixed order; sorting by bytes keeps the answer the same from
  // call to call.
  std::sort(names.begin(), names.end());
  OrderedJson skills = OrderedJson::array();
  for (const auto& name : names) {
    // Drops "." and ".." along with hidden entries.
    if (name.empty() || name[0] == '.') continue;
    auto read = ReadSkill(base::JoinPath(dir, name));
    // An entry that does not read as a skill, such as a plain file or a folder with neither file,
    // is left out, so it cannot fail the whole list.
    if (!read) continue;
    OrderedJson skill = OrderedJson::object();
    skill["name"] = name;
    skill["description"] = tools::SkillSummary(read->text);
    skill["path"] = read->file;
    skill["disabled"] = read->disabled;
    skills.push_back(std::move(skill));
  }
  WriteJSON(w, 200, OrderedJson{{"path", dir}, {"skills", std::move(skills)}, {"writable", writable}});
}

void Server::HandleAgentSkillGet(const http::ServerRequest& r, http::ServerResponse& w) {
  std::string name;
  if (!CheckName(r, w, &name)) return;
  auto read = ReadSkill(base::JoinPath(SkillsDir(), name));
  // This test has to come before the general one below, which would turn a missing skill into a
  // 500.
  if (!read && read.error().Is(base::ErrorKind::kNotFound)) return NotFound(w, name);
  if (!read) return WriteError(w, 500, "server_error", read.error().Message());
  WriteJSON(w, 200, OrderedJson{{"content", read->text}});
}

// Creates or overwrites SKILL.md and leaves a SKILL.md.disabled beside it alone. As ReadSkill
// prefers SKILL.md, saving a disabled skill also turns it on.
void Server::HandleAgentSkillPut(const http::ServerRequest& r, http::ServerResponse& w) {
  std::string name;
  if (!CheckName(r, w, &name)) return;
  SkillBody in;
  if (!DecodeJSON(w, r, &in, kBodyLimit)) return;
  const std::string folder = base::JoinPath(SkillsDir(), name);
  if (auto st = base::MkdirAll(folder, 0755); !st) return WriteError(w, 500, "server_error", st.error().Message());
  const std::string file = base::JoinPath(folder, kSkillFile);
  // In place: an existing file keeps its mode; a new one is 0600.
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // O_NOFOLLOW makes the open fail when SKILL.md itself is a link, so the text is not written to
  // the link's target.
  if (!fd.valid()) return WriteError(w, 500, "server_error", base::PathError("open", file, errno).Message());
  std::string_view rest = in.content;
  // write may take fewer bytes than offered: if 4 of 10 are taken, the next round starts at the
  // fifth byte. An interrupted call is repeated with the same rest.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WriteError(w, 500, "server_error", base::PathError("write", file, errno).Message());
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Release gives up ownership first, so the descriptor is not closed a second time on return. The
  // result is checked because some file systems report a failed write only at close.
  if (::close(fd.Release()) != 0) {
    return WriteError(w, 500, "server_error", base::PathError("close", file, errno).Message());
  }
  WriteJSON(w, 200, OrderedJson{{"ok", true}});
}

void Server::HandleAgentSkillDelete(const http::ServerRequest& r, http::ServerResponse& w) {
  std::string name;
  if (!CheckName(r, w, &name)) return;
  const std::string folder = base::JoinPath(SkillsDir(), name);
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link of that name is still found and handed to
  // RemoveAll. The folder need not hold a skill file to be deleted.
  if (::lstat(folder.c_str(), &st) != 0) return NotFound(w, name);
  if (auto rm = base::RemoveAll(folder); !rm) return WriteError(w, 500, "server_error", rm.error().Message());
  WriteJSON(w, 200, OrderedJson{{"ok", true}});
}

void Server::HandleAgentSkillEnabled(const http::ServerRequest& r, http::ServerResponse& w) {
  std::string name;
  if (!CheckName(r, w, &name)) return;
  EnabledBody in;
  if (!DecodeJSON(w, r, &in, kBodyLimit)) return;
  const std::string folder = base::JoinPath(SkillsDir(), name);
  // For enabled = true the move is from SKILL.md.disabled to SKILL.md, for false the reverse.
  const std::string from = base::JoinPath(folder, in.enabled ? kDisabledFile : kSkillFile);
  const std::string to = base::JoinPath(folder, in.enabled ? kSkillFile : kDisabledFile);
  // With both files present, enabling keeps SKILL.md (the newer text, written over a disabled
  // skill): the skill is already enabled.
  if (Exists(to) && in.enabled) return WriteJSON(w, 200, OrderedJson{{"ok", true}});
  // When disabling with both files present, the rename replaces the old SKILL.md.disabled with the
  // text of SKILL.md.
  if (Exists(from)) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return WriteError(w, 500, "server_error", base::PathError("rename", from, errno).Message());
    }
    return WriteJSON(w, 200, OrderedJson{{"ok", true}});
  }
  // Reached when there is nothing to rename. If the target exists the skill is already in the
  // wanted state, which makes a repeated request succeed; with neither file it is a 404.
  if (Exists(to)) return WriteJSON(w, 200, OrderedJson{{"ok", true}});
  NotFound(w, name);
}

}  // namespace vyx::server
