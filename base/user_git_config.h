// The user's own git configuration files, which a confined git (the desktop's, a confined shell
// command's) may read so that it works as plain git does. Any thread.
#pragma once

#include <string>
#include <vector>

namespace base {

// The user's own git configuration, as files: "~/.gitconfig", "config", "ignore" and "attributes"
// in the "git" folder of the user configuration folder, and the files they name for excludes,
// attributes and includes (asked of git outside any repository, in this process's environment less
// what reads like a secret), each by its path and its real path. Never a folder, nor a file of the
// credential store ("~/.git-credentials", "credentials" in that "git" folder, the file a store
// helper names), whose passwords a repository's filter would copy.
std::vector<std::string> UserGitConfiguration();

}  // namespace base
