/*
 * Checks both path functions on fixed strings, so no bundle has to exist on disk.
 */
#include "tavlo/platform/app_bundle.h"

#include <gtest/gtest.h>

namespace tavlo::platform {
namespace {

TEST(AppBundle, BundleOrPlainExecutable) {
  EXPECT_EQ(AppBundleOf("/Applications/tavlo.app/Contents/MacOS/tavlo"), "/Applications/tavlo.app");
  EXPECT_EQ(AppBundleOf("/opt/tavlo/bin/tavlo"), std::nullopt);
  // The folder ends with the letters "Contents/MacOS", but "Contents" is only the tail of a longer
  // name, so this is no bundle.
  EXPECT_EQ(AppBundleOf("/x/NotContents/MacOS/tavlo"), std::nullopt);
  EXPECT_EQ(RelaunchArgv("/Applications/tavlo.app/Contents/MacOS/tavlo", "--wait-pid=7"),
            (std::vector<std::string>{"/usr/bin/open", "-n", "/Applications/tavlo.app", "--args", "--wait-pid=7"}));
  EXPECT_EQ(RelaunchArgv("/opt/tavlo/tavlo", "--wait-pid=7"),
            (std::vector<std::string>{"/opt/tavlo/tavlo", "--wait-pid=7"}));
}

}  // namespace
}  // namespace tavlo::platform
