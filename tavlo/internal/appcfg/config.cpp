/*
 * Converts the desktop settings between a Config and JSON, and works out which folder they live
 * in. Both conversions walk one shared list of keys, so reading and writing agree on names and
 * order. DefaultDirPath only computes the folder, while DefaultDir also renames an older folder
 * into place and creates what is missing.
 */
#include "tavlo/internal/appcfg/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/fs.h"

namespace tavlo::appcfg {
namespace {

// The fields with their keys, in file order.
template <typename Fn>
void EachField(Config& c, Fn&& fn) {
  // A field added to Config needs a line here too, or it is neither written nor read.
  fn("scope", c.scope);
  fn("serverMode", c.server_mode);
  fn("remoteUrl", c.remote_url);
  fn("remoteToken", c.remote_token);
  fn("vyxhBinary", c.vyxh_binary);
  fn("serverAddr", c.server_addr);
}

}  // namespace

Config Default() { return Config{}; }

base::OrderedJson ToJson(const Config& config) {
  base::OrderedJson out = base::OrderedJson::object();
  // EachField takes a mutable Config, so the const argument is copied first.
  Config copy = config;
  EachField(copy, [&](const char* key, const std::string& value) { out[key] = value; });
  return out;
}

Config FromJson(const base::Json& value, Config base) {
  if (!value.is_object()) return base;
  EachField(base, [&](const char* key, std::string& field) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) field = it->get<std::string>();
  });
  return base;
}

base::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    if (!base::IsAbsPath(xdg)) return base::Errf("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Errf("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

base::Result<std::string> DefaultDirPath() {
  VYX_ASSIGN_OR_RETURN(std::string root, UserConfigDir());
  return base::JoinPath(root, "tavlo");
}

// A dangling symbolic link at the new path counts as present for lstat, so nothing is renamed over
// it; stat on the old path follows links.
base::Result<std::string> DefaultDir() {
  VYX_ASSIGN_OR_RETURN(std::string root, UserConfigDir());
  VYX_ASSIGN_OR_RETURN(const std::string dir, DefaultDirPath());
  const std::string old_dir = base::JoinPath(root, "vyx-harness-ui");
  struct stat st;
  // Only a folder that plainly does not exist is replaced by the older one.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT && ::stat(old_dir.c_str(), &st) == 0) {
    if (::rename(old_dir.c_str(), dir.c_str()) != 0) {
      return base::Errf("rename {} {}: {}", old_dir, dir, base::ErrnoText(errno));
    }
  }
  // Must come after the rename: a folder created earlier would make the new path exist, and the
  // older one would stay behind.
  VYX_RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  return dir;
}

}  // namespace tavlo::appcfg
