// AgentConfig, the bound service through which the page installs and removes vyxh plugins and
// skills from the download server (base: DownloadBase, so TAVLO_DOWNLOAD_BASE redirects it), and
// which keeps the desktop's built-in skill in the harness's skills folder. It works on the
// harness's settings home directly, never through the harness server. No state and no lock of its
// own; settings edits are serialised by vyxsettings. Any thread, several calls at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tavlo/platform/application.h"

namespace tavlo::desktop {

// A release as the page sees it; the empty version and no files when there is none.
struct RemoteReleaseDTO {
  std::string version;
  std::vector<std::string> files;
  base::OrderedJson ToJson() const;  // {"version", "files"}
};

class AgentConfig {
 public:
  // The newest release with plugin files (25 s for all listings).
  base::Result<RemoteReleaseDTO> PluginRemoteList() const;
  // Installs the listed file matching name into the plugins folder (120 s) and upserts its entry
  // in an explicit plugin list of settings.json.
  base::Status PluginInstall(const std::string& name) const;
  // Removes the settings entry and the files name and name + ".exe" of the plugins folder (files
  // only); the built-in plugins are refused.
  base::Status PluginDelete(const std::string& name) const;
  // The skill texts (".md") of the newest release that has a skills folder (25 s).
  base::Result<RemoteReleaseDTO> SkillRemoteList() const;
  // Installs a listed skill text as skills/<name>/SKILL.md (60 s).
  base::Status SkillInstall(const std::string& file) const;
  // Installs the text at an http(s) URL as skills/<name>/SKILL.md (60 s).
  base::Status SkillInstallFromURL(const std::string& name, const std::string& url) const;

  // Writes the built-in skills and removes the old one; only logs.
  void ServiceStartup() const;

  static platform::Service AsService();
};

// Plugins the page may not delete.
inline constexpr const char* kUndeletablePlugins[] = {"vyx-browser", "vyx-computer", "tavlo-console"};

// The newest version of <base>/<platform>/ whose plugins folder lists plain files (checksum files
// left out, byte order), or none.
base::Result<std::optional<RemoteReleaseDTO>> LatestPluginsDir(const base::Context& ctx);
// The first file whose NormPluginName equals the request's.
std::optional<std::string> MatchPluginFile(const std::vector<std::string>& files, const std::string& name);
// Lower case, one leading "vyx-" and one trailing ".exe" removed.
std::string NormPluginName(const std::string& name);

// Not empty, no "/" or "\", neither "." nor "..".
bool ValidSkillName(const std::string& name);
// "非法技能名:" + name.
base::Error SkillNameError(const std::string& name);
// Writes skills/<name>/SKILL.md with text unless it already holds it or the skill is disabled
// (SKILL.md.disabled present).
base::Status EnsureBuiltinSkill(const std::string& name, std::string_view text);

}  // namespace tavlo::desktop
