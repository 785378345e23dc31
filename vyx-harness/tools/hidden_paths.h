// The harness's own secrets, kept from every command it runs and from every file tool whatever the
// policy: the settings home (settings with keys, plugin wrappers with tokens, approved grants,
// channel state), less its skills folder; the data folder of `vyxh server` (its token and every
// conversation); the desktop's configuration folder (its server's token and data, the console tool
// server's token). The workspace stays usable where it lies inside one of them (a server
// conversation's own folder).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vyx::tools {

struct HiddenPaths {
  // Absolute, clean folders, each by its given and its real path; none is listed twice.
  std::vector<std::string> hidden;
  // Folders beneath a hidden one that stay usable: the settings home's skills folder.
  std::vector<std::string> open;
};

// The hidden paths of this process, worked out afresh (the settings home follows VYX_HOME): the
// settings home, "tavlo" and its former name "vyx-harness-ui" in the user configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config), and every folder given to HideFolder.
HiddenPaths ProcessHiddenPaths();

// Hides one more folder for the rest of this process (the server's data folder).
void HideFolder(const std::string& dir);

// Whether path (absolute) lies in a hidden folder, by its clean path or its real path (resolved as
// far as it exists), and in no open folder nor in one of also_open (the workspace by both paths).
bool IsHiddenPath(const std::string& path, const std::vector<std::string>& also_open = {});

// Whether path lies at or below dir (both absolute and clean).
bool PathWithin(const std::string& path, const std::string& dir);

// The error of a tool that was refused a hidden path, with the HiddenPath payload.
struct HiddenPath {};
base::Error HiddenPathRefusal(const std::string& path);

// The hidden folders below root (absolute), as "/"-separated paths relative to it, for a walk not
// to enter; also_open as for IsHiddenPath.
std::vector<std::string> HiddenBelow(const std::string& root, const std::vector<std::string>& also_open);

}  // namespace vyx::tools
