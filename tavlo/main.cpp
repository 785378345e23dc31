// tavlo: the desktop program. Honours the relaunch wait of a self-update, then dispatches
// "console-shim" and "test-serve" or starts the windowed application.
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "tavlo/internal/desktop/services.h"
#include "tavlo/relaunch.h"

int main(int argc, char** argv) {
  base::IgnoreSigpipe();
  std::vector<std::string> args(argv, argv + argc);
  tavlo::WaitRelaunchParent(args);
  const std::string first = args.size() > 1 ? args[1] : "";
  if (first == "console-shim") {
    base::Log("tavlo console-shim: 此构建尚未包含控制台桥接");
    return 1;
  }
  if (first == "test-serve") {
    base::Log("tavlo test-serve: 此构建尚未包含无窗口测试模式");
    return 1;
  }
  return tavlo::desktop::RunDesktop([](tavlo::platform::AppOptions)
                                        -> base::Result<std::unique_ptr<tavlo::platform::Application>> {
    return base::Errf("tavlo: 此构建尚未包含桌面窗口");
  });
}
