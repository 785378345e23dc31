#include "tavlo/program.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "tavlo/plugins/console/shim.h"
#include "tavlo/relaunch.h"
#include "tavlo/testserve.h"
#include "tavlo/window.h"

namespace tavlo {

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
  return RunWindow();
}

}  // namespace tavlo
