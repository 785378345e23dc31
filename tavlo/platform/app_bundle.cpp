/*
 * Decides from the text of the executable's path alone how the program is started again.
 */
#include "tavlo/platform/app_bundle.h"

#include "base/fs.h"
#include "base/text.h"

namespace tavlo::platform {

std::optional<std::string> AppBundleOf(const std::string& exe) {
  std::string dir = base::DirName(exe);
  // The leading slash in the suffix makes "Contents" match as a whole folder name; the first test
  // admits the relative path that has nothing before it.
  if (dir != "Contents/MacOS" && !base::HasSuffix(dir, "/Contents/MacOS")) return std::nullopt;
  return base::DirName(base::DirName(dir));
}

std::vector<std::string> RelaunchArgv(const std::string& exe, const std::string& arg) {
  if (auto bundle = AppBundleOf(exe)) return {"/usr/bin/open", "-n", *bundle, "--args", arg};
  return {exe, arg};
}

}  // namespace tavlo::platform
