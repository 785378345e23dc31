/*
 * Finds the files and folders through which a program could gain the user's display, and removes
 * the display variables from an environment. Both searches start from PlacesOf, which settles the
 * home, configuration and runtime folders once, so the file list and the folder list agree on
 * where to look. Candidates are then resolved to real paths, and those that don't exist or are of
 * the wrong type are dropped without an error.
 */
#include "base/display_access.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"

namespace base {

namespace {

constexpr std::string_view kDisplayNames[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"};
// Parts of the names X servers, display managers and session managers give their cookie files.
constexpr std::string_view kAuthorityNameParts[] = {"xauth", "serverauth", "xwaylandauth", "iceauthority"};

// Whether a "K=V" entry sets name.
bool Sets(const std::string& entry, std::string_view name) {
  // The size test comes first so that the index is in range. Requiring '=' right after the name
  // keeps DISPLAY from matching "DISPLAYS=1".
  return entry.size() > name.size() && entry[name.size()] == '=' && HasPrefix(entry, name);
}

// The value of name in env, or "".
std::string ValueOf(const std::vector<std::string>& env, std::string_view name) {
  // With duplicate entries the first one wins.
  for (const std::string& entry : env) {
    if (Sets(entry, name)) return entry.substr(name.size() + 1);
  }
  return "";
}

// The name is lowered before the search, so the parts must be lower-case: ".Xauthority" becomes
// ".xauthority", which contains "xauth".
bool NamesAuthority(std::string_view name) {
  std::string lower = ToLowerAscii(name);
  return std::any_of(std::begin(kAuthorityNameParts), std::end(kAuthorityNameParts),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

// The entries of dir whose names read like an X authority file's.
std::vector<std::string> AuthorityEntries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that is absent or can't be read counts as having no entries.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (NamesAuthority(e->d_name)) out.push_back(JoinPath(dir, e->d_name));
  }
  ::closedir(d);
  return out;
}

// Adds path by its real path when it is a regular file not listed yet.
void AddFile(std::vector<std::string>* out, const std::string& path) {
  // A relative path would resolve against this process's working directory; an unset variable's ""
  // stops here too.
  if (!IsAbsPath(path)) return;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return;
  std::string file(real);
  ::free(real);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Comparing real paths lists a file once, even when $XAUTHORITY is a link to ~/.Xauthority.
  if (std::find(out->begin(), out->end(), file) == out->end()) out->push_back(file);
}


// Where the user's display credentials lie (env as for DisplayCredentials).
struct CredentialPlaces {
  std::string home, config, runtime;
};

CredentialPlaces PlacesOf(const std::vector<std::string>& env) {
  CredentialPlaces places{ValueOf(env, "HOME"), ValueOf(env, "XDG_CONFIG_HOME"), ValueOf(env, "XDG_RUNTIME_DIR")};
  // Home is settled first because the configuration folder falls back on it.
  if (!IsAbsPath(places.home)) places.home = HomeDir();
  if (!IsAbsPath(places.config) && !places.home.empty()) places.config = JoinPath(places.home, ".config");
  if (!IsAbsPath(places.runtime)) places.runtime = "/run/user/" + std::to_string(::getuid());
  return places;
}

}  // namespace

std::vector<std::string> DisplayCredentials(const std::vector<std::string>& env) {
  const CredentialPlaces places = PlacesOf(env);
  std::vector<std::string> out;
  AddFile(&out, ValueOf(env, "XAUTHORITY"));
  for (const std::string& folder : {places.home, places.runtime, JoinPath(places.runtime, "gdm")}) {
    for (const std::string& path : AuthorityEntries(folder)) AddFile(&out, path);
  }
  if (!places.home.empty()) AddFile(&out, JoinPath(places.home, ".vnc/passwd"));
  if (!places.config.empty()) AddFile(&out, JoinPath(places.config, "tigervnc/passwd"));
  return out;
}

std::vector<std::string> DisplayCredentialFolders(const std::vector<std::string>& env) {
  const CredentialPlaces places = PlacesOf(env);
  std::vector<std::string> out;
  // Same checks as AddFile, but for folders, and an empty folder is kept.
  auto add = [&](const std::string& dir) {
    if (!IsAbsPath(dir)) return;
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return;
    std::string folder(real);
    ::free(real);
    if (IsDir(folder) && std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  };
  for (const std::string& dir : {places.home, places.runtime, JoinPath(places.runtime, "gdm")}) add(dir);
  if (!places.home.empty()) add(JoinPath(places.home, ".vnc"));
  if (!places.config.empty()) add(JoinPath(places.config, "tigervnc"));
  // The folder is taken from the path as written, so it is listed even before the file exists.
  if (const std::string xauthority = ValueOf(env, "XAUTHORITY"); IsAbsPath(xauthority)) add(DirName(xauthority));
  return out;
}

void StripDisplayEnv(std::vector<std::string>* env) {
  // Every matching entry goes, duplicates included; the rest keep their order.
  std::erase_if(*env, [](const std::string& entry) {
    return std::any_of(std::begin(kDisplayNames), std::end(kDisplayNames),
                       [&](std::string_view name) { return Sets(entry, name); });
  });
}

}  // namespace base
