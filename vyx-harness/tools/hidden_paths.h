// The harness's own secrets (base/secret_folders.h, the list the desktop keeps too), kept from
// every command it runs and from every file tool whatever the policy. No session works in one of
// them (CheckWorkspace), except in the folder made there for it alone (a server conversation's own
// workspace), which stays usable.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vyx::tools {

struct HiddenPaths {
  // Absolute, clean folders, each by its given and its real path; none is listed twice.
  std::vector<std::string> hidden;
  // Folders beneath a hidden one that stay usable: the settings home's skills folder.
  std::vector<std::string> open;
};

// The hidden paths of this process: the settings home (config::Home(), and as named), "tavlo" and
// its former name "vyx-harness-ui" in the user configuration folder ($XDG_CONFIG_HOME, else
// $HOME/.config), every folder given to HideFolder, and every server's data folder recorded in the
// settings home (base::kServerDataRecords), as recorded at the call. Once PinHiddenPaths has run
// the first three are those it fixed; before, they are worked out afresh on each call.
HiddenPaths ProcessHiddenPaths();

// Fixes the hidden paths for the rest of the process, as they are now: the settings home
// (config::PinHome) and the desktop's folders, each by its given path and the real path it leads
// to now. A command that re-points a link on their way later changes neither what is hidden nor
// where the harness keeps its files. Called once at start, before anything runs a command.
void PinHiddenPaths();

// Makes the hidden folders fixed by PinHiddenPaths that are missing and that may be made while a
// command runs (the settings home; the desktop's folder, unless its former name waits to be taken
// over by a rename, which carries a stand-in over it along), mode 0700, so that a confinement can
// hide them from the start. A folder that cannot be made is left: a command of the same user
// cannot make it either. Nothing happens before PinHiddenPaths. Returns those folders (also the
// ones that were there), which a confinement makes again where they are gone by the time a
// command starts.
std::vector<std::string> MakeMissingHidden();

// Hides a server's data folder for the rest of this process, by the given path and the real path it
// leads to now, and from every process of this settings home: where no hidden folder holds it, both
// paths are recorded in the settings home first. Fails when they cannot be recorded; the server
// must not start then, as other processes would not hide its token.
base::Status HideFolder(const std::string& dir);

// Whether path (absolute) lies in a hidden folder, by its clean path or its real path (resolved as
// far as it exists), and in no open folder nor in one of also_open (the workspace by both paths).
bool IsHiddenPath(const std::string& path, const std::vector<std::string>& also_open = {});

// The files at the top of the hidden folders and of their direct subfolders (the first
// kHiddenLinkScan entries), by device and inode: a hard link made to one elsewhere is that file
// under another name. A hard link to a file deeper down is not recognized.
// Thread safety: Holds may be called from several threads at once.
class HiddenFileIds {
 public:
  static constexpr int kHiddenLinkScan = 4096;
  // Whether st (a file's status) is that of one of them. Only a regular file with more than one
  // link can be; the folders are looked through once, on the first such file.
  bool Holds(const struct stat& st);

 private:
  std::once_flag scanned_;
  std::set<std::pair<dev_t, ino_t>> ids_;  // written once under scanned_
};

// The error of a tool that was refused a hidden path, with the HiddenPath payload.
struct HiddenPath {};
base::Error HiddenPathRefusal(const std::string& path);

// Whether a session may work in workspace (absolute): not when it is a hidden folder or lies in one
// outside the open folders, since its commands and file tools would then reach the secrets beside
// it (settings, tokens, other conversations' records), unless it lies within own, a folder made
// inside a hidden one for this session alone (a server conversation's default workspace; "" for
// none). The error carries the HiddenPath payload.
base::Status CheckWorkspace(const std::string& workspace, const std::string& own = "");

// The hidden folders below root (absolute), as "/"-separated paths relative to it, for a walk not
// to enter; also_open as for IsHiddenPath.
std::vector<std::string> HiddenBelow(const std::string& root, const std::vector<std::string>& also_open);

}  // namespace vyx::tools
