#include "tavlo/program.h"

#include <cstdio>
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

constexpr char kHelp[] =
    "tavlo - vyx 桌面程序\n\n用法:\n"
    "  tavlo                  打开桌面窗口（管理本机 vyxh server）\n"
    "  tavlo test-serve [-port 7460]\n"
    "                         无窗口运行整个桌面程序，在 127.0.0.1 上供浏览器测试\n"
    "  tavlo -h | --help      显示本帮助\n";

}  // namespace

int Main(int argc, char** argv) {
  base::IgnoreSigpipe();
  std::vector<std::string> args(argv, argv + argc);
  WaitRelaunchParent(args);
  const std::string first = args.size() > 1 ? args[1] : "";
  // Asked for help, the launcher answers instead of opening a window.
  if (first == "-h" || first == "-help" || first == "--help" || first == "help") {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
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
