#include "tavlo/internal/desktop/services.h"

#include <thread>

#include "base/log.h"
#include "base/signal_watch.h"
#include "tavlo/internal/desktop/browser/browser_manager.h"
#include "tavlo/internal/desktop/config/agent_config.h"
#include "tavlo/internal/desktop/config/app_config.h"
#include "tavlo/internal/desktop/console/console_mcp.h"
#include "tavlo/internal/desktop/files/desktop.h"
#include "tavlo/internal/desktop/files/local_file.h"
#include "tavlo/internal/desktop/terminal/terminal_manager.h"
#include "tavlo/internal/desktop/update/updater.h"
#include "tavlo/internal/desktop/voice/voice_bridge.h"

namespace tavlo::desktop {

std::vector<platform::Service> AppServices() {
  return {
      AppConfig::AsService(),
      GetServerManager().AsService(),
      AgentConfig::AsService(),
      Desktop([](std::string_view path) { return LocalFileAllowed(path, LocalFileRoots()); }).AsService(),
      GetTerminalManager().AsService(),
      GetBrowserManager().AsService(),
      GetConsoleMCP().AsService(),
      VoiceBridge::AsService(),
      GetUpdater().AsService(),
  };
}

platform::AppOptions AppOptions() {
  platform::AppOptions o;
  o.name = "Tavlo";
  o.description = "vyx-harness 图形界面(项目会话 · 聊天 · 详情 · 事件台)";
  o.binding_package = kBindingPackage;
  o.services = AppServices();
  return o;
}

void ColdStart(ServerManager& manager) {
  auto cfg = AppConfig().Load();
  if (!cfg || cfg->server_mode == "managed") (void)manager.Start();
}

base::Status RunWithColdStart(platform::Application& app, bool resolve_first) {
  ServerManager& manager = GetServerManager();
  manager.Open();
  std::thread cold_start([&manager, resolve_first] {
    if (resolve_first) (void)manager.ResolveVyxh();
    ColdStart(manager);
  });
  base::Status run = app.Run();
  cold_start.join();
  // A cold start that brought the server up only after the shutdown leaves none behind either.
  if (manager.Status().running) (void)manager.Stop();
  return run;
}

int RunDesktop(const MakeApp& make_app) {
  auto app = make_app(AppOptions());
  if (!app) {
    base::Log("{}", app.error().Message());
    return 1;
  }
  // A termination signal or an interrupt ends the run as the last window's close does: the
  // services stop (the managed server with them) and the status is 0.
  auto watch = base::SignalWatch::Start({SIGINT, SIGTERM, SIGHUP});
  base::Status run = [&] {
    base::Context::Registration quit = watch->Context().OnDone([&app] { (*app)->Quit(); });
    // The harness executable is made available beside the loop, not before the window: a
    // download (or the version checks of an installed and a managed copy) would keep the window
    // from showing; the page shows the server as not running until the cold start brings it up.
    return RunWithColdStart(**app, true);
  }();
  watch->Stop();
  if (!run) {
    base::Log("{}", run.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace tavlo::desktop
