// What the desktop's confined git (project_confinement.h) may read beyond the project's folder, so
// that it works as plain git does: a linked worktree's or a submodule's git folders, which lie
// outside the folder (the user's own configuration: base/user_git_config.h). Found without running
// anything a repository configures. Any thread.
#pragma once

#include <string>
#include <vector>

namespace tavlo::desktop {

// The git folders of the repository whose work tree is folder, where they lie outside it, by real
// path: a linked worktree's common folder (which holds the worktree's own), a submodule's folder in
// its superproject. Read from folder's ".git" file and the folders it names, never by running git,
// and only where the folder named names folder back (a worktree's "gitdir" file, a submodule's
// core.worktree), so a ".git" file written in the project points the confinement nowhere else.
// Where folder has no ".git" of its own (a package of a monorepo): the repository git finds above
// it (the nearest folder holding a ".git" folder with a HEAD, or a ".git" file, on the same
// filesystem), its top folder whole and the git folders outside it that its ".git" file names; not
// the home folder's own repository.
std::vector<std::string> OutsideGitFolders(const std::string& folder);

}  // namespace tavlo::desktop
