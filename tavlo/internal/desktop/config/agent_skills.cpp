// The skill half of AgentConfig: remote skill texts, installs, and the built-in skill at start.
#include <algorithm>
#include <chrono>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "tavlo/internal/atomicfile/atomicfile.h"
#include "tavlo/internal/desktop/config/agent_config.h"
#include "tavlo/internal/desktop/config/builtin_skills.h"
#include "tavlo/internal/desktop/config/vyxh_home.h"
#include "tavlo/internal/desktop/update/download_server.h"
#include "tavlo/internal/desktop/update/version_order.h"

namespace tavlo::desktop {

using namespace std::chrono_literals;

namespace {

// Joins name in as a path element unchecked, so SkillInstall and SkillInstallFromURL run
// ValidSkillName before they call it.
std::string SkillFile(const std::string& name) { return base::JoinPath(base::JoinPath(SkillsDir(), name), "SKILL.md"); }

}  // namespace

// Accepts a name that stays a single path element: "web" passes, while "", ".", ".." and "a/b"
// fail, so SkillFile names a folder directly below SkillsDir.
bool ValidSkillName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

base::Error SkillNameError(const std::string& name) { return base::Error("非法技能名:" + name); }

base::Result<RemoteReleaseDTO> AgentConfig::SkillRemoteList() const {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 25s);
  base::ScopeExit done([&cancel] { cancel(); });
  const std::string platform = DownloadBase() + "/" + VyxhPlatformDir() + "/";
  VYX_ASSIGN_OR_RETURN(DlListing versions, ListDlDir(ctx, platform));
  // A server without a folder for this platform means no skills, not an error; SkillInstall
  // recognises that by the empty version.
  if (!versions.found) return RemoteReleaseDTO{};
  for (const auto& version : NewestFirst(versions.names)) {
    auto listing = ListDlDir(ctx, platform + version + "/skills/");
    // A release whose skills folder is missing or cannot be listed is passed over for the next
    // older one.
    if (!listing || !listing->found) continue;
    RemoteReleaseDTO rel;
    for (const auto& name : listing->names) {
      if (base::HasSuffix(name, ".md")) rel.files.push_back(name);
    }
    // The first skills folder that can be listed decides: when it holds no .md file, older
    // releases are not tried.
    if (rel.files.empty()) return RemoteReleaseDTO{};
    std::sort(rel.files.begin(), rel.files.end());
    rel.version = version;
    return rel;
  }
  return RemoteReleaseDTO{};
}

base::Status AgentConfig::SkillInstall(const std::string& file) const {
  if (!base::HasSuffix(file, ".md")) return base::Errf("技能产物应为 .md 文件");
  // The 60 s start before the listing, so the time SkillRemoteList spends under its own 25 s limit
  // is taken off what the download has left.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::ScopeExit done([&cancel] { cancel(); });
  VYX_ASSIGN_OR_RETURN(RemoteReleaseDTO rel, SkillRemoteList());
  if (rel.version.empty()) return base::Errf("下载服务器上暂无可安装技能");
  if (std::find(rel.files.begin(), rel.files.end(), file) == rel.files.end()) return base::Errf("找不到技能 {}", file);
  // Takes off the three characters of ".md": "web.md" gives "web", and a bare ".md" gives "",
  // which the next check refuses.
  const std::string name = file.substr(0, file.size() - 3);
  if (!ValidSkillName(name)) return base::Err(SkillNameError(name));
  const std::string url = DownloadBase() + "/" + VyxhPlatformDir() + "/" + rel.version + "/skills/" + file;
  return DownloadFile(ctx, url, SkillFile(name), Checksum::kOptional);
}

base::Status AgentConfig::SkillInstallFromURL(const std::string& name, const std::string& url) const {
  if (!ValidSkillName(name)) return base::Err(SkillNameError(name));
  if (!base::HasPrefix(base::ToLowerAscii(url), "http")) return base::Errf("非法 URL");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  base::ScopeExit done([&cancel] { cancel(); });
  return DownloadFile(ctx, url, SkillFile(name), Checksum::kOptional);
}

base::Status EnsureBuiltinSkill(const std::string& name, std::string_view text) {
  const std::string dir = base::JoinPath(SkillsDir(), name);
  const std::string path = base::JoinPath(dir, "SKILL.md");
  // Reading one byte more than the text is enough to tell a longer file from an equal one. An
  // equal file is not written again; a differing one is replaced below.
  if (auto current = base::ReadFile(path, text.size() + 1); current && *current == text) return base::Ok();
  // The user switched it off through the harness server: it stays off.
  if (base::FileExists(base::JoinPath(dir, "SKILL.md.disabled"))) return base::Ok();
  VYX_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return atomicfile::Write(path, text);
}

void AgentConfig::ServiceStartup() const {
  for (const auto& [name, text] : BuiltinSkills()) {
    // A failed skill is logged and the loop goes on, so it holds up neither the other skills nor
    // the start.
    if (auto st = EnsureBuiltinSkill(std::string(name), text); !st) {
      base::Log("[agent] 内置技能 {} 落盘失败(重启后会重试): {}", name, st.error().Message());
    }
  }
  if (auto st = base::RemoveAll(base::JoinPath(SkillsDir(), "vyx-auto")); !st) {
    base::Log("[agent] 旧内置技能 vyx-auto 清理失败(不影响使用): {}", st.error().Message());
  }
}

}  // namespace tavlo::desktop
