#include "tavlo/window.h"

#include "base/log.h"
#include "base/process.h"
#include "tavlo/app_handler.h"
#include "tavlo/internal/appcfg/config.h"
#include "tavlo/internal/desktop/config/vyxh_home.h"
#include "tavlo/internal/desktop/services.h"
#include "tavlo/platform/gtk/gtk_app.h"
#include "tavlo/platform/program_files.h"
#include "tavlo/platform/single_instance.h"

namespace tavlo {

int RunWindow() {
  base::IgnoreSigpipe();
  // The plugin entry, the self-update and the relaunch name the file users start.
  base::Result<std::string> self = base::CurrentExecutable();
  if (!self) {
    base::Log("{}", self.error().Message());
    return 1;
  }
  platform::SetDesktopProgram(platform::Beside(*self, platform::kLauncherFile));
  // The display first: without one there is nothing to start (one line, status 1).
  auto made = platform::gtk::GtkApp::New(desktop::AppOptions());
  if (!made) {
    base::Log("{}", made.error().Message());
    return 1;
  }
  // One window per profile: a second start shows the first one's window and ends.
  auto profile = appcfg::DefaultDir();
  if (!profile) {
    base::Log("{}", profile.error().Message());
    return 1;
  }
  auto claim = platform::ClaimProfile(*profile);
  if (!claim) {
    base::Log("{}", claim.error().Message());
    return 1;
  }
  if (!*claim) {
    base::Log("Tavlo 已在运行:已切换到它的窗口");
    return 0;
  }
  (*claim)->Serve((*made)->Presenter());
  return desktop::RunDesktop([&made](platform::AppOptions) -> base::Result<std::unique_ptr<platform::Application>> {
    std::unique_ptr<platform::gtk::GtkApp> app = std::move(*made);
    platform::gtk::WindowOptions window;
    window.router = AppHandler(app.get());
    // The view's storage lives beside the desktop settings, apart from the panel browser's.
    auto dir = appcfg::DefaultDir();
    if (!dir) return base::Err(dir.error());
    window.data_dir = *dir + "/webview";
    window.panel_data_dir = *dir + "/browser";
    window.private_folders = {*dir, desktop::VyxHome()};
    app->OpenWindow(std::move(window));
    return std::unique_ptr<platform::Application>(std::move(app));
  });
}

}  // namespace tavlo
