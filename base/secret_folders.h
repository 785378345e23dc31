// The folders of the harness and the desktop that no program either of them runs may use (the
// harness's shell commands, the desktop's git) nor any file tool: one list for both programs. The
// harness's settings home (settings with keys, plugin wrappers with tokens, grants, channel state)
// less its skills folder, the data folder of every `vyxh server` of that settings home (its token
// and every conversation), and the desktop's configuration folder (its server's token and data,
// the console tool server's token) under its name and its former one.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace base {

struct SecretFolders {
  // Absolute, clean folders, each by its given and its real path; none is listed twice.
  std::vector<std::string> hidden;
  // Folders beneath a hidden one that stay usable: the settings homes' skills folders.
  std::vector<std::string> open;
};

// The settings homes given (the harness's as named and as fixed at its start; the desktop's), with
// their skills folders open, and the desktop's configuration folders (DesktopConfigFolders).
// Server data folders are not read here: ServerDataFolders.
SecretFolders OwnSecretFolders(const std::vector<std::string>& settings_homes);

// The desktop's configuration folder "tavlo" and its former name "vyx-harness-ui", in the user
// configuration folder ($XDG_CONFIG_HOME where absolute, else $HOME/.config), as named; none
// without either variable.
std::vector<std::string> DesktopConfigFolders();

// The data folders of the `vyxh server`s of settings_home, as each recorded its own there.
std::vector<std::string> ServerDataFolders(const std::string& settings_home);

// Adds path, made absolute and clean, and the real path it leads to now (resolved as far as it
// exists) to out, each where out does not hold it yet; nothing for a path that cannot be made
// absolute.
void AddPathAndReal(std::vector<std::string>* out, const std::string& path);

}  // namespace base
