/*
 * Installs and removes plugins by combining the download server's folder listings with the local
 * plugins folder and settings file. LatestPluginsDir picks the release, MatchPluginFile picks the
 * file in it, and PluginInstall downloads that file before recording it in the settings.
 * PluginDelete needs no server and removes the settings entry before the files.
 */
#include "tavlo/internal/desktop/config/agent_config.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/fs.h"
#include "base/text.h"
#include "tavlo/internal/desktop/bind.h"
#include "tavlo/internal/desktop/config/vyxh_home.h"
#include "tavlo/internal/desktop/update/download_server.h"
#include "tavlo/internal/desktop/update/version_order.h"
#include "tavlo/internal/vyxsettings/vyxsettings.h"

namespace tavlo::desktop {

using namespace std::chrono_literals;

namespace {

// A name that stands for one file inside its folder (not the folder, not its parent).
bool PlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

base::OrderedJson RemoteReleaseDTO::ToJson() const {
  base::OrderedJson j;
  j["version"] = version;
  j["files"] = files;
  return j;
}

std::string NormPluginName(const std::string& name) {
  // Lower-casing comes first so that the prefix and suffix match in any case: "VYX-Browser.EXE"
  // becomes "browser" and "Tool.EXE" becomes "tool".
  std::string n = base::ToLowerAscii(name);
  if (base::HasPrefix(n, "vyx-")) n.erase(0, 4);
  if (base::HasSuffix(n, ".exe")) n.resize(n.size() - 4);
  return n;
}

std::optional<std::string> MatchPluginFile(const std::vector<std::string>& files, const std::string& name) {
  // Both sides are normalised, so "Browser" finds "vyx-browser". If several files share a normal
  // form, the order of files decides: in a sorted list "tool" wins over "tool.exe".
  const std::string want = NormPluginName(name);
  for (const auto& f : files) {
    if (NormPluginName(f) == want) return f;
  }
  return std::nullopt;
}

// An error means the list of versions could not be read; an empty optional means no version
// offered a plugin file.
base::Result<std::optional<RemoteReleaseDTO>> LatestPluginsDir(const base::Context& ctx) {
  const std::string platform = DownloadBase() + "/" + VyxhPlatformDir() + "/";
  VYX_ASSIGN_OR_RETURN(DlListing versions, ListDlDir(ctx, platform));
  if (!versions.found) return std::optional<RemoteReleaseDTO>();
  for (const auto& version : NewestFirst(versions.names)) {
    auto listing = ListDlDir(ctx, platform + version + "/plugins/");
    // A version whose listing fails is passed over like one without the folder, so an older
    // release can still answer.
    if (!listing || !listing->found) continue;
    RemoteReleaseDTO rel{version, {}};
    for (const auto& name : listing->names) {
      // "." too: it would name the plugins folder itself.
      if (name == "SHA256SUMS" || base::HasSuffix(name, ".sha256") || !PlainFileName(name)) continue;
      rel.files.push_back(name);
    }
    // A folder with nothing but checksum files does not count as a release; the search goes on to
    // the next older version.
    if (rel.files.empty()) continue;
    std::sort(rel.files.begin(), rel.files.end());
    return std::optional<RemoteReleaseDTO>(std::move(rel));
  }
  return std::optional<RemoteReleaseDTO>();
}

base::Result<RemoteReleaseDTO> AgentConfig::PluginRemoteList() const {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 25s);
  auto rel = LatestPluginsDir(ctx);
  cancel();
  if (!rel) return base::Err(rel.error());
  return rel->value_or(RemoteReleaseDTO{});
}

base::Status AgentConfig::PluginInstall(const std::string& name) const {
  // One deadline covers the listings and the download together. cancel is called by hand on each
  // way out, and on the main path only after DownloadFile, which still uses ctx.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto rel = LatestPluginsDir(ctx);
  if (!rel) {
    cancel();
    return base::Err(rel.error());
  }
  if (!*rel) {
    cancel();
    return base::Errf("下载服务器上没有当前平台的插件产物");
  }
  auto file = MatchPluginFile((*rel)->files, name);
  if (!file) {
    cancel();
    return base::Errf("找不到插件 {}(可用:{})", name, base::Join((*rel)->files, "、"));
  }
  // The file keeps its listed name, not the requested one: a request for "Browser" is stored as
  // vyx-browser.
  const std::string dest = base::JoinPath(VyxPluginsDir(), *file);
  const std::string url = DownloadBase() + "/" + VyxhPlatformDir() + "/" + (*rel)->version + "/plugins/" + *file;
  // The settings are touched only after this succeeds, so a failed or refused download adds no
  // entry.
  auto downloaded = DownloadFile(ctx, url, dest, Checksum::kRequired);
  cancel();
  VYX_RETURN_IF_ERROR(downloaded);
  std::string entry = *file;
  // Case matters here, unlike in NormPluginName: vyx-browser.exe is entered as vyx-browser, but
  // Tool.EXE keeps its whole name.
  if (base::HasSuffix(entry, ".exe")) entry.resize(entry.size() - 4);
  return vyxsettings::Update(VyxSettingsPath(), vyxsettings::UpsertPlugin(entry, {dest}));
}

base::Status AgentConfig::PluginDelete(const std::string& name) const {
  std::string lower = base::ToLowerAscii(name);
  if (base::HasSuffix(lower, ".exe")) lower.resize(lower.size() - 4);
  for (const char* builtin : kUndeletablePlugins) {
    if (lower == builtin) return base::Errf("内置插件 {} 不可删除", lower);
  }
  // removed collects whether an entry or a file was found; either one is enough for success.
  VYX_ASSIGN_OR_RETURN(bool removed, vyxsettings::RemovePlugin(VyxSettingsPath(), name));
  // Any other name skips the files, since ".." or a "/" could lead the path out of the plugins
  // folder.
  if (PlainFileName(name)) {
    for (const std::string& file : {name, name + ".exe"}) {
      const std::string path = base::JoinPath(VyxPluginsDir(), file);
      // lstat looks at a symbolic link itself, so a link to a folder is unlinked and its target
      // stays.
      struct stat st;
      // Files only: a folder of that name stays.
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      // ENOENT means the file vanished after lstat, which is the state wanted anyway.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Err(base::PathError("remove", path, errno));
      removed = true;
    }
  }
  if (!removed) return base::Errf("插件 {} 不存在", name);
  return base::Ok();
}

platform::Service AgentConfig::AsService() {
  platform::Service s;
  s.name = "AgentConfig";
  s.startup = [] {
    AgentConfig().ServiceStartup();
    return base::Ok();
  };
  // Bind keeps a copy of a in each method, so nothing refers to this local after the return.
  AgentConfig a;
  s.methods = {
      Bind("PluginRemoteList", a, &AgentConfig::PluginRemoteList),
      Bind("PluginInstall", a, &AgentConfig::PluginInstall),
      Bind("PluginDelete", a, &AgentConfig::PluginDelete),
      Bind("SkillRemoteList", a, &AgentConfig::SkillRemoteList),
      Bind("SkillInstall", a, &AgentConfig::SkillInstall),
      Bind("SkillInstallFromURL", a, &AgentConfig::SkillInstallFromURL),
  };
  return s;
}

}  // namespace tavlo::desktop
