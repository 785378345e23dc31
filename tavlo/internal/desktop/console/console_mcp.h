// The desktop service ConsoleMCP: starts the tool server on a loopback port at start-up, hands it
// the browser panel, the desktop terminals and the interface-event function, installs the harness
// plugin "tavlo-console", and passes the page's interface state report on. Never fails a start-up:
// the desktop runs without the tool server when it cannot have one, and says so in its log.
//
// Thread safety: the start-up and shutdown run on the main thread; ReportUIState on any thread.
// The server is set once during start-up, before any bound call.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <string>

#include "base/mutex.h"
#include "tavlo/internal/browser/manager.h"
#include "tavlo/platform/application.h"
#include "tavlo/plugins/console/server.h"

namespace tavlo::desktop {

// The tool server's browser when no view manager exists: every evaluation and snapshot fails with
// browser::kUnsupportedPanel; Reload does nothing.
std::shared_ptr<console::BrowserAPI> UnsupportedBrowser();

// The tool server's browser over the panel's view manager, looked up by find on every call (the
// manager is made and released by its own service, after and before this one); while find answers
// null every call behaves as UnsupportedBrowser's.
std::shared_ptr<console::BrowserAPI> PanelBrowser(std::function<browser::Manager*()> find);

// Emits the desktop event "tavlo:console-ui" {action, params} through the running application.
void EmitUI(const std::string& action, const base::Json& params);

class ConsoleMCP {
 public:
  // terminal: the desktop terminals; browser: the view manager, or null for UnsupportedBrowser.
  ConsoleMCP(std::shared_ptr<console::TerminalAPI> terminal, std::shared_ptr<console::BrowserAPI> browser);
  ~ConsoleMCP();

  void ServiceStartup();
  void ServiceShutdown();
  void ReportUIState(const std::string& text);

  // The serving port, 0 when the tool server did not start (tests).
  int Port() const;

  platform::Service AsService();

 private:
  std::shared_ptr<console::TerminalAPI> terminal_;
  std::shared_ptr<console::BrowserAPI> browser_;
  std::shared_ptr<console::Server> srv_;
  std::unique_ptr<base::http::Server> http_;
  std::thread install_;
};

// The process-wide service over the desktop terminals and the BrowserManager service's view
// manager.
ConsoleMCP& GetConsoleMCP();

}  // namespace tavlo::desktop
