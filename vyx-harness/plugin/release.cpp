#include "vyx-harness/plugin/release.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "vyx-harness/plugin/manager.h"
#include "vyx-harness/selfupdate/selfupdate.h"

namespace vyx::plugin {
namespace {

std::string NormPluginName(std::string name) {
  if (base::HasPrefix(name, "vyx-")) name = name.substr(4);
  if (base::HasSuffix(name, ".exe")) name.resize(name.size() - 4);
  return name;
}

// The release files of one plugins folder: an empty list for a missing folder.
base::Result<std::vector<std::string>> ListPluginFiles(const base::Context& ctx, const std::string& url) {
  VYX_ASSIGN_OR_RETURN(auto entries, selfupdate::ListDirEntries(ctx, url));
  std::vector<std::string> files;
  for (auto& e : entries) {
    if (IsReleaseFile(e.name, e.is_dir)) files.push_back(std::move(e.name));
  }
  return files;
}

}  // namespace

bool IsReleaseFile(const std::string& name, bool is_dir) { return !is_dir && name != "SHA256SUMS"; }

std::string PluginRelease::URL(const std::string& file) const {
  return base + "/" + dir + "/" + version + "/plugins/" + file;
}

base::Result<std::vector<std::string>> PluginRelease::Resolve(const std::string& name) const {
  const std::string key = base::ToLowerAscii(NormPluginName(name));
  if (key.empty()) return files;
  for (const auto& f : files) {
    if (base::ToLowerAscii(NormPluginName(f)) == key) return std::vector<std::string>{f};
  }
  std::vector<std::string> matches;
  for (const auto& f : files) {
    if (base::ToLowerAscii(NormPluginName(f)).find(key) != std::string::npos) matches.push_back(f);
  }
  if (matches.empty()) return base::Errf("没有名为 {} 的插件（可下载: {}）", base::Quote(name), base::Join(files, "、"));
  if (matches.size() > 1) {
    return base::Errf("{} 匹配到多个插件：{}，请用完整名称", base::Quote(name), base::Join(matches, "、"));
  }
  return matches;
}

base::Result<std::vector<std::string>> PluginRelease::Download(const base::Context& ctx,
                                                               const std::vector<std::string>& names,
                                                               const DownloadProgress& progress,
                                                               std::vector<std::string>* installed) const {
  std::vector<std::string> chosen;
  if (names.empty()) {
    chosen = files;
  } else {
    for (const auto& n : names) {
      VYX_ASSIGN_OR_RETURN(auto m, Resolve(n));
      chosen.insert(chosen.end(), m.begin(), m.end());
    }
  }
  std::vector<std::string> done;
  auto stop = [&](base::Error e) {
    if (installed) *installed = done;
    return base::Err(std::move(e));
  };
  const std::string dir_path = PluginDir();
  if (auto st = base::MkdirAll(dir_path, 0755); !st) return stop(st.error());
  for (const auto& file : chosen) {
    if (!IsReleaseFile(file, false)) continue;
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\\') != std::string::npos) {
      return stop(base::Error(fmt::format("远端插件清单含非法文件名 {}，已中止下载", base::Quote(file))));
    }
    std::string target = base::JoinPath(dir_path, file);
    selfupdate::Progress each;
    if (progress) each = [&progress, &file](int64_t w, int64_t t) { progress(file, w, t); };
    if (auto st = selfupdate::Install(ctx, URL(file), target, each); !st) {
      return stop(base::Wrap(st.error(), "下载 {} 失败", file));
    }
    done.push_back(target);
  }
  if (installed) *installed = done;
  return done;
}

base::Result<std::optional<PluginRelease>> ProbePlugins(const base::Context& ctx, const std::string& base_arg,
                                                        const std::string& version_arg) {
  PluginRelease rel;
  rel.base = base_arg.empty() ? selfupdate::Base() : base_arg;
  rel.dir = selfupdate::kPlatformDir;
  const std::string platform = rel.base + "/" + rel.dir + "/";
  if (!version_arg.empty()) {
    std::string version = base::HasPrefix(version_arg, "v") ? version_arg.substr(1) : version_arg;
    auto files = ListPluginFiles(ctx, platform + version + "/plugins/");
    if (!files) {
      if (!files.error().Is(selfupdate::ErrNotFound())) return base::Err(files.error());
      files = std::vector<std::string>{};
    }
    if (files->empty()) return base::Errf("版本 {} 没有插件产物", version);
    rel.version = version;
    rel.files = std::move(*files);
    return std::optional<PluginRelease>(std::move(rel));
  }
  auto versions = selfupdate::ListDir(ctx, platform);
  if (!versions) {
    if (versions.error().Is(selfupdate::ErrNotFound())) return std::optional<PluginRelease>();
    return base::Err(versions.error());
  }
  std::stable_sort(versions->begin(), versions->end(),
                   [](const std::string& a, const std::string& b) { return selfupdate::CompareVersions(a, b) > 0; });
  if (std::string running = selfupdate::RunningVersion(); !running.empty() && running != "dev") {
    versions->insert(versions->begin(), running);
  }
  for (const auto& v : *versions) {
    auto files = ListPluginFiles(ctx, platform + v + "/plugins/");
    if (!files || files->empty()) continue;
    rel.version = v;
    rel.files = std::move(*files);
    return std::optional<PluginRelease>(std::move(rel));
  }
  return std::optional<PluginRelease>();
}

}  // namespace vyx::plugin
