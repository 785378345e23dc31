// The apply half of Updater: one update on a task of its own, reported as progress events.
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/build_platform.h"
#include "base/chan.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "tavlo/internal/appcfg/config.h"
#include "tavlo/internal/desktop/update/download_server.h"
#include "tavlo/internal/desktop/update/install.h"
#include "tavlo/internal/desktop/update/updater.h"
#include "tavlo/internal/desktop/update/version.h"
#include "tavlo/internal/desktop/update/version_order.h"
#include "tavlo/internal/desktop/update/vyxh_download.h"
#include "tavlo/platform/app_bundle.h"
#include "tavlo/platform/program_files.h"

namespace tavlo::desktop {

using namespace std::chrono_literals;

namespace {

// How long Download waits for the result before looking at the percentage again, and so the
// shortest gap between two progress events sent while it runs.
constexpr auto kProgressTick = 300ms;

}  // namespace

void Updater::Emit(const std::string& which, const std::string& phase, int64_t pct, const std::string& msg) const {
  if (hooks_.emit) hooks_.emit(UpdateProgressDTO{which, phase, pct, msg});
}

// The task uses this object, and destroying a std::thread that is still joinable ends the process,
// so destruction waits for a running update to finish.
Updater::~Updater() {
  if (task_.joinable()) task_.join();
}

// Returns as soon as the task is started. An error returned here means that nothing was begun; the
// outcome of the update itself arrives as a "done" or "error" event.
base::Status Updater::Apply(const std::string& which) {
  if (which != "tavlo" && which != "vyxh") return base::Errf("未知更新目标 {}", base::Quote(which));
  {
    base::MutexLock lock(mu_);
    if (busy_) return base::Errf("已有更新正在进行");
    busy_ = true;
  }
  // Assigning to a joinable std::thread would end the process, so the previous one is joined
  // first.
  if (task_.joinable()) task_.join();  // it has ended but for its last event
  task_ = std::thread([this, which] {
    base::Result<std::string> result = which == "vyxh" ? ApplyVyxh() : ApplyTavlo();
    {
      // Cleared before the final event goes out, so a listener that answers it with another Apply
      // is not told that an update is still running.
      base::MutexLock lock(mu_);
      busy_ = false;
    }
    if (!result) {
      base::Log("[updater] {} 更新失败: {}", which, result.error().Message());
      Emit(which, "error", 0, result.error().Message());
      return;
    }
    Emit(which, "done", 0, *result);
  });
  return base::Ok();
}

base::Status Updater::Download(const std::string& which, const std::string& url, const std::string& dest) const {
  VyxhDownload download;
  // Room for one result lets the task deliver and end even when nobody is receiving at that
  // moment.
  base::Chan<base::Status> result(1);
  std::thread task([&] { (void)result.TrySend(download.Run(base::Context::Background(), url, dest)); });
  // Declared after everything the task refers to, so on each return the thread is joined before
  // those locals are destroyed.
  base::ScopeExit join([&task] { task.join(); });
  // Empty at first, so even 0 percent is reported once. Ticks that see 0, 0, 37, 37 send only 0
  // and 37, and success then adds 100.
  std::optional<int64_t> sent;
  for (;;) {
    if (auto done = result.RecvFor(kProgressTick)) {
      VYX_RETURN_IF_ERROR(*done);
      if (sent != 100) Emit(which, "download", 100, "");  // a tick may have sent it already
      return base::Ok();
    }
    int64_t pct = download.Percent();
    if (!sent || *sent != pct) {
      Emit(which, "download", pct, "");
      sent = pct;
    }
  }
}

base::Result<std::string> Updater::ApplyVyxh() const {
  if (hooks_.stop_server) hooks_.stop_server();
  // Whatever happens, the managed server runs again on the harness then found.
  base::ScopeExit restart([this] {
    if (hooks_.start_server) hooks_.start_server();
  });
  VYX_ASSIGN_OR_RETURN(VyxhDownloadPlan plan, PlanVyxhDownload());
  VYX_RETURN_IF_ERROR(Download("vyxh", plan.url, plan.dest));
  Emit("vyxh", "install", 100, "正在同步插件");
  SyncPluginsForVyxh(plan.platform_dir, plan.version);
  Emit("vyxh", "install", 100, "正在重启 vyxh 服务");
  // The guard starts the server while this function returns, hence before Apply sends "done".
  return "vyxh 已更新到 " + plan.version;
}

base::Result<std::string> Updater::ApplyTavlo() const {
  const std::string base = BuiltinSites().desktop_base;
  VYX_ASSIGN_OR_RETURN(std::string version, LatestDlVersion(base));
  const std::string app = AppVersion();
  // A "dev" build skips the comparison and takes whatever the server offers; other builds go on
  // only for a strictly newer version.
  if (app != "dev" && CompareVersion(version, app) <= 0) return base::Errf("当前已是最新版本({})", app);
  VYX_ASSIGN_OR_RETURN(std::string config_dir, appcfg::DefaultDir());
  const std::string folder = base::JoinPath(base::JoinPath(config_dir, "update"), version);
  // Emptied first so that remains of an earlier attempt at the same version cannot mix with the
  // new files. For version 1.4.0 the archive is update/1.4.0/tavlo.zip and it is unpacked into
  // update/1.4.0/x.
  VYX_RETURN_IF_ERROR(base::RemoveAll(folder));
  VYX_RETURN_IF_ERROR(base::MkdirAll(folder, 0755));
  const std::string archive = fmt::format("tavlo-{}-{}.zip", VyxhPlatformDir(), base::BuildArch());
  const std::string zip = base::JoinPath(folder, "tavlo.zip");
  VYX_RETURN_IF_ERROR(Download("tavlo", base + "/" + VyxhPlatformDir() + "/" + version + "/" + archive, zip));
  Emit("tavlo", "install", 100, "正在安装");
  const std::string unpacked = base::JoinPath(folder, "x");
  VYX_RETURN_IF_ERROR(Unzip(zip, unpacked));
  VYX_ASSIGN_OR_RETURN(std::string exe, hooks_.executable());
  VYX_ASSIGN_OR_RETURN(std::string fresh, InstallTavlo(unpacked, exe));
  // Stopped only after the installation succeeded, so a failed download or unpacking leaves the
  // server running.
  if (hooks_.stop_server) hooks_.stop_server();  // the new version starts its own
  Emit("tavlo", "restart", 0, "正在重启应用");
  // On failure the function returns before quit is called, so this process stays up to report the
  // error.
  if (auto started = StartNewVersion(fresh); !started) {
    return base::Err(base::Wrap(started.error(), "启动新版本失败"));
  }
  std::this_thread::sleep_for(hooks_.relaunch_delay);
  if (hooks_.quit) hooks_.quit();
  return "tavlo 已更新到 " + version;
}

base::Status Updater::StartNewVersion(const std::string& exe) const {
  base::ProcessOptions o;
  // The new program gets this process's id so that it knows whose end to wait for.
  o.argv = platform::RelaunchArgv(exe, fmt::format("--wait-pid={}", ::getpid()));
  o.cwd = base::DirName(exe);
  o.stdout_mode = base::ProcessOptions::Output::kNull;
  o.stderr_mode = base::ProcessOptions::Output::kNull;
  VYX_ASSIGN_OR_RETURN(auto proc, base::Process::Start(std::move(o)));
  // Not waited for: it waits for this process to end, then carries on as the desktop.
  (void)proc;
  return base::Ok();
}

// Blocks its caller for the configured delay, then removes what earlier updates left behind. It
// gives up if an update is running, since that one works in the same update folder.
void Updater::CleanupUpdateLeftovers() {
  std::this_thread::sleep_for(hooks_.cleanup_delay);
  if (Busy()) return;
  if (auto exe = hooks_.executable ? hooks_.executable() : platform::DesktopProgram()) {
    // A bundle is a folder and its backup is removed as a tree; otherwise the backups are two
    // single files, the program's and the window file's. Results are ignored because usually there
    // is nothing to remove.
    if (auto bundle = platform::AppBundleOf(*exe)) {
      (void)base::RemoveAll(*bundle + ".old");
    } else {
      (void)::unlink((*exe + ".old").c_str());
      (void)::unlink((platform::Beside(*exe, platform::kWindowFile) + ".old").c_str());
    }
  }
  if (auto dir = appcfg::DefaultDir()) (void)base::RemoveAll(base::JoinPath(*dir, "update"));
}

}  // namespace tavlo::desktop
