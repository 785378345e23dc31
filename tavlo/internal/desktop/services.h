// The desktop's services in their start order, the cold start of the managed server, and the
// start-up frame shared by the window and test-serve.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "tavlo/internal/desktop/server/server_manager.h"
#include "tavlo/platform/application.h"

namespace tavlo::desktop {

// The import path of this package as the page names it: a bound method is called as
// kBindingPackage + "." + service + "." + method ("tavlo/internal/desktop.AppConfig.Load").
inline constexpr char kBindingPackage[] = "tavlo/internal/desktop";

// The services in registration and start order: AppConfig, ServerManager, AgentConfig, Desktop,
// TerminalManager, BrowserManager, ConsoleMCP, VoiceBridge, Updater (those not built yet are left
// out, in their places).
std::vector<platform::Service> AppServices();

// The options of the desktop application with the services of AppServices.
platform::AppOptions AppOptions();

// Starts the managed server when the desktop settings' server mode is "managed" or the settings
// cannot be read (that Start then fails at once with the read error as its last error).
void ColdStart(ServerManager& manager);

// Runs an application made over AppOptions with the cold start beside its main loop; after the run
// a managed server that the cold start brought up late is stopped too. Returns the run's result.
// With resolve_first, the cold start first makes a harness executable available (ResolveVyxh,
// which may download it). Shared by the window and test-serve.
base::Status RunWithColdStart(platform::Application& app, bool resolve_first = false);

// The start-up of the window: makes the application through make_app and runs it with
// RunWithColdStart, whose cold start first makes a harness executable available (so the window
// does not wait for a download); returns the exit status: 0, or 1 with the
// error logged when making or running the application fails. While the application runs, the
// process's signal watch (main thread) holds SIGINT, SIGTERM and SIGHUP: each one quits the
// application, so its shutdown runs as when the last window closes.
using MakeApp = std::function<base::Result<std::unique_ptr<platform::Application>>(platform::AppOptions)>;
int RunDesktop(const MakeApp& make_app);

}  // namespace tavlo::desktop
