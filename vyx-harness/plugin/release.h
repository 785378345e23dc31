// Plugin files of a release on the download server (<base>/<platform>/<version>/plugins/): finding
// the release that offers them, matching plugin names, and installing the chosen files into the
// plugins folder through selfupdate::Install (so each file must match the folder's SHA256SUMS).
// Installed plugins take effect in the next process that loads the plugins folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vyx::plugin {

// Progress of one file: its name, bytes written so far, announced length or -1.
using DownloadProgress = std::function<void(const std::string& file, int64_t written, int64_t total)>;

struct PluginRelease {
  std::string base;     // the download base
  std::string dir;      // the platform folder
  std::string version;
  std::vector<std::string> files;  // the release files of the plugins folder, in page order

  // base + "/" + dir + "/" + version + "/plugins/" + file.
  std::string URL(const std::string& file) const;

  // The files a name stands for: all files for an empty name; else the file whose normalised name
  // ("vyx-" and ".exe" removed, lower case) equals the name's, else the single file whose normalised
  // name contains it. No match fails with "没有名为 %q 的插件（可下载: ...）", several with
  // "%q 匹配到多个插件：...，请用完整名称".
  base::Result<std::vector<std::string>> Resolve(const std::string& name) const;

  // Resolves every name (none: all files) before installing anything, creates PluginDir(), then
  // installs each file in order. Returns the installed paths; on a stop ("远端插件清单含非法文件名
  // %q，已中止下载" or "下载 FILE 失败: cause") the error is returned and `installed`, when given,
  // receives the paths installed before it (they stay installed).
  base::Result<std::vector<std::string>> Download(const base::Context& ctx, const std::vector<std::string>& names,
                                                  const DownloadProgress& progress = nullptr,
                                                  std::vector<std::string>* installed = nullptr) const;
};

// Only real release files are offered and installed: never the checksum manifest, never a
// sub-folder (whose link would fetch an index page).
bool IsReleaseFile(const std::string& name, bool is_dir);

// The release whose plugins folder offers files. An empty base means selfupdate::Base(). With a
// version (a leading "v" dropped) that release, or the error "版本 %s 没有插件产物" when its plugins
// folder is missing or empty. Without one: the running version first (unless "dev" or empty),
// then the releases newest first; nullopt without error when none offers plugins.
base::Result<std::optional<PluginRelease>> ProbePlugins(const base::Context& ctx, const std::string& base = "",
                                                        const std::string& version = "");

}  // namespace vyx::plugin
