#include "tavlo/program.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "tavlo/platform/program_files.h"
#include "tavlo/plugins/console/shim.h"
#include "tavlo/relaunch.h"
#include "tavlo/testserve.h"

namespace tavlo {
namespace {

// Found beside this executable only (never on PATH, in the environment or the working folder):
// the pair is installed and updated together.
int ExecWindow(std::vector<std::string> args) {
  base::Result<std::string> self = base::CurrentExecutable();
  if (!self) {
    base::Log("无法启动窗口程序: {}", self.error().Message());
    return 1;
  }
  const std::string window = platform::Beside(*self, platform::kWindowFile);
  if (args.empty()) args.emplace_back();
  args[0] = window;
  base::Status ran = base::ExecReplace(window, args);
  base::Log("无法启动窗口程序: {}", ran.error().Message());
  return 1;
}

}  // namespace

int Main(int argc, char** argv) {
  base::IgnoreSigpipe();
  std::vector<std::string> args(argv, argv + argc);
  WaitRelaunchParent(args);
  const std::string first = args.size() > 1 ? args[1] : "";
  if (first == "console-shim") return console::RunShim(std::vector<std::string>(args.begin() + 1, args.end()));
  if (first == "test-serve") {
    base::Status run = RunTestServe(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!run) {
      base::Log("{}", run.error().Message());
      return 1;
    }
    return 0;
  }
  return ExecWindow(std::move(args));
}

}  // namespace tavlo
