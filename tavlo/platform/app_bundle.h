// Where the running desktop program sits, as a self-update sees it: an application bundle
// (".../tavlo.app/Contents/MacOS/tavlo") on the platforms that have them, or a plain executable
// (this Linux build). Pure path functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavlo::platform {

// The bundle three levels above exe when exe's folder ends with "Contents/MacOS"; else none.
std::optional<std::string> AppBundleOf(const std::string& exe);

// How the new version is started: a bundle through "/usr/bin/open -n BUNDLE --args ARG", a plain
// executable directly with ARG.
std::vector<std::string> RelaunchArgv(const std::string& exe, const std::string& arg);

}  // namespace tavlo::platform
