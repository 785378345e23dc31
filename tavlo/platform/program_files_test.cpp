// The desktop program's path as threads see it, also while the process exits.
#include "tavlo/platform/program_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace tavlo::platform {
namespace {

TEST(ProgramFiles, TheSetLauncherIsNamedUntilTheLastThreadStops) {
  SetDesktopProgram("/opt/a-folder-long-enough-to-be-on-the-heap/tavlo");
  EXPECT_EQ(DesktopProgram().value(), "/opt/a-folder-long-enough-to-be-on-the-heap/tavlo");
  EXPECT_EQ(Beside(DesktopProgram().value(), kWindowFile), "/opt/a-folder-long-enough-to-be-on-the-heap/tavlo-window");
  // A detached thread still asking while exit() runs the destructors of statics (the updater's
  // clean-up does so): it must read the path, never what is left of it.
  EXPECT_EXIT(
      {
        std::atomic<bool> asked{false};
        std::thread([&asked] {
          for (;;) {
            if (DesktopProgram().value() != "/opt/a-folder-long-enough-to-be-on-the-heap/tavlo") std::abort();
            asked = true;
          }
        }).detach();
        while (!asked) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavlo::platform
