// The confinement of the programs the desktop runs in a project's folder on its own (git for the
// change chip and the review tab): a repository's configuration may name programs (a filter's
// clean or process driver, also through include.path), and the model may have written it. They
// run as a confined command of the harness runs under read-workspace and write-workspace: no
// reading in the home folders outside the project's folder, no writing outside it and the
// temporary folders, no unix-domain sockets, no display, and neither the harness's nor the
// desktop's secrets. So a repository can do no more through the desktop than the model could
// already. On a machine without a sandbox nothing is run. Any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace tavlo::desktop {

// The folders kept from every program the desktop confines, each by its given and its real path:
// the hidden folders of base/secret_folders.h for the settings home the desktop uses, with the
// data folders of every `vyxh server` recorded there.
std::vector<std::string> DesktopSecretFolders();

// Confines options (a program to start in the folder open at folder_fd, which folder names) to
// that folder, less readable, files and folders it may also read (none that lies in or holds a
// secret folder); its environment is this process's less what reads like a secret, then extra.
// Fails, and the program must not run, where the machine has no sandbox.
base::Status ConfineToProject(const std::string& folder, int folder_fd, const std::vector<std::string>& readable,
                              const std::vector<std::string>& extra, base::ProcessOptions* options);

}  // namespace tavlo::desktop
