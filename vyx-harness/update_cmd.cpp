// `vyxh update`: replaces the running executable with the newest release of the download server.
#include <fmt/format.h>

#include "base/context.h"
#include "base/flag.h"
#include "base/process.h"
#include "base/text.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/app/interrupt.h"
#include "vyx-harness/cli.h"
#include "vyx-harness/selfupdate/selfupdate.h"

namespace vyx::cli {
namespace {


// Asks on the console; end of input counts as no.
bool ConfirmUpdate() {
  app::Out("是否下载并更新? [y/N] ");
  auto line = app::Stdin().ReadLine(base::Context::Background());
  if (!line) return false;  // the end of input (or a failed read) before an answer
  std::string answer = base::ToLowerAscii(base::TrimSpace(*line));
  return answer == "y" || answer == "yes" || answer == "是";
}

}  // namespace

void RunUpdateCmd(const std::vector<std::string>& words) {
  base::FlagSet flags("update");
  bool* yes = flags.Bool("y", false, "跳过确认直接更新");
  flags.ParseOrExit(words);
  if (!flags.Args().empty()) {
    app::ErrOut("用法: vyxh update [-y]\n");
    Exit(2);
  }
  const std::string version = Version();
  if (version == "dev") {
    Fatal("本地构建（dev）没有版本号，无法比对更新；请从下载页安装正式版，或构建时以 cmake -DVYX_VERSION=版本号 配置");
  }
  auto [check_ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto release = selfupdate::Check(check_ctx);
  cancel();
  if (!release) Fatal(base::Wrap(release.error(), "检查更新失败"));
  if (!*release || selfupdate::CompareVersions((*release)->version, version) < 1) {
    app::Out(fmt::format("已是最新版本 {}\n", version));
    return;
  }
  const selfupdate::Release& rel = **release;
  app::Out(fmt::format("发现新版本: {} → {}\n", version, app::Neutralize(rel.version)));
  if (!*yes && !ConfirmUpdate()) {
    app::Out("已取消更新\n");
    return;
  }
  auto exe = base::CurrentExecutable();
  if (!exe) Fatal(base::Wrap(exe.error(), "定位当前可执行文件"));
  app::Out("\n");
  // Ctrl-C ends the download through its context, so that the partial file beside the program is
  // removed rather than left behind by a killed process.
  auto watch = app::InterruptWatch::Start({SIGINT, SIGTERM, SIGHUP});
  auto installed = selfupdate::Install(watch->Context(), rel.url, *exe, [](int64_t done, int64_t total) {
    app::Out(DownloadProgressText("", done, total));
  });
  watch->Stop();
  if (!installed) Fatal(base::Wrap(installed.error(), "更新失败"));
  app::Out(fmt::format("\n已更新到 {}（重启 vyxh 生效）\n", app::Neutralize(rel.version)));
}

}  // namespace vyx::cli
