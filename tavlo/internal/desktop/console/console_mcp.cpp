/*
 * Runs a loopback tool server through which an agent reaches the desktop's terminals, browser
 * panel and interface. Start-up reads the configuration, builds the handler, listens, saves the
 * configuration in force and then installs the harness plugin on a thread of its own. The handler
 * and the HTTP server become members only once listening has succeeded, so null members mean that
 * there is no tool server. Shutdown stops the server and then waits for the install thread.
 */
#include "tavlo/internal/desktop/console/console_mcp.h"

#include "base/fs.h"
#include "base/log.h"
#include "tavlo/internal/appcfg/config.h"
#include "tavlo/internal/desktop/bind.h"
#include "tavlo/internal/desktop/browser/browser_manager.h"
#include "tavlo/internal/desktop/config/vyxh_home.h"
#include "tavlo/internal/desktop/terminal/terminal_manager.h"
#include "tavlo/internal/desktop/update/version.h"
#include "tavlo/platform/program_files.h"

namespace tavlo::desktop {

namespace {

class Unsupported : public console::BrowserAPI {
 public:
  base::Result<std::string> Eval(const std::string&) override { return base::Errf("{}", browser::kUnsupportedPanel); }
  void Reload() override {}
  base::Result<std::string> SnapshotPNG() override { return base::Errf("{}", browser::kUnsupportedPanel); }
};

// Asks find_ again on each call and keeps no Manager pointer, since the manager can come and go
// while the tool server holds this object.
class Panel : public console::BrowserAPI {
 public:
  explicit Panel(std::function<browser::Manager*()> find) : find_(std::move(find)) {}
  base::Result<std::string> Eval(const std::string& expression) override {
    if (browser::Manager* m = find_()) return m->Eval(expression);
    return none_.Eval(expression);
  }
  void Reload() override {
    if (browser::Manager* m = find_()) m->Reload();
  }
  base::Result<std::string> SnapshotPNG() override {
    if (browser::Manager* m = find_()) return m->SnapshotPNG();
    return none_.SnapshotPNG();
  }

 private:
  const std::function<browser::Manager*()> find_;
  Unsupported none_;
};

}  // namespace

std::shared_ptr<console::BrowserAPI> UnsupportedBrowser() { return std::make_shared<Unsupported>(); }

std::shared_ptr<console::BrowserAPI> PanelBrowser(std::function<browser::Manager*()> find) {
  return std::make_shared<Panel>(std::move(find));
}

void EmitUI(const std::string& action, const base::Json& params) {
  if (platform::Application* app = platform::Current()) {
    app->Emit("tavlo:console-ui", base::Json{{"action", action}, {"params", params}});
  }
}

ConsoleMCP::ConsoleMCP(std::shared_ptr<console::TerminalAPI> terminal, std::shared_ptr<console::BrowserAPI> browser)
    : terminal_(std::move(terminal)), browser_(std::move(browser)) {}

// Destroying a std::thread that is still joinable ends the process, so the install thread is
// joined here if no shutdown did it before.
ConsoleMCP::~ConsoleMCP() { ServiceShutdown(); }

void ConsoleMCP::ServiceStartup() {
  auto dir = appcfg::DefaultDir();
  if (!dir) {
    base::Log("[tavlo-console] 配置目录不可用,智能体控制面关闭");
    return;
  }
  console::Config cfg = console::ConfigForThisRun(*dir);
  console::Deps deps;
  deps.browser = browser_ ? browser_ : UnsupportedBrowser();
  deps.terminal = terminal_;
  deps.emit_ui = EmitUI;
  deps.version = AppVersion();
  // The evaluation's number is turned into text because the browser's waiters are looked up by a
  // string.
  deps.complete_eval = [](uint64_t cookie, const std::string& text) {
    browser::CompleteEvalWaiter(std::to_string(cookie), text);
  };
  // Made before it listens, so the first request finds its handler.
  auto srv = console::Server::New(std::move(deps), cfg.token, cfg.confined_token);
  base::http::ServerOptions options;
  options.router = srv->Router();
  auto http = std::make_unique<base::http::Server>(options);
  auto in_force = console::Listen(*http, cfg);
  // Leaving here drops the local handler and HTTP server: Port() stays 0 and ReportUIState does
  // nothing.
  if (!in_force) {
    base::Log("[tavlo-console] loopback 监听失败,智能体控制面关闭: {}", in_force.error().Message());
    return;
  }
  // What is saved is the configuration Listen returned, not the one passed in. A failed save is
  // only logged, and the server goes on serving.
  if (base::Status saved = console::SaveConfig(*dir, *in_force); !saved) {
    base::Log("[tavlo-console] 配置落盘失败: {}", saved.error().Message());
  }
  // Pages that cannot complete natively report their evaluations to this server.
  browser::SetReportChannel("http://127.0.0.1:" + std::to_string(in_force->port), srv->ReportSecret());
  std::string endpoint = console::Endpoint(in_force->port);
  srv_ = std::move(srv);
  http_ = std::move(http);
  // Installs in the background so that start-up need not wait for it. The thread takes a copy of
  // endpoint and uses no member, so it shares no state with the service.
  install_ = std::thread([endpoint] {
    auto program = platform::DesktopProgram();
    if (!program) return;
    base::Status st = console::Install(*program, base::JoinPath(VyxHome(), "plugins"), VyxSettingsPath(), endpoint);
    if (!st) base::Log("[tavlo-console] vyxh 接入安装失败(重启后会重试): {}", st.error().Message());
  });
}

void ConsoleMCP::ServiceShutdown() {
  if (http_) http_->Stop();
  // The destructor calls this a second time after a normal shutdown; joinable() is false by then,
  // so the thread is not joined twice.
  if (install_.joinable()) install_.join();
}

void ConsoleMCP::ReportUIState(const std::string& text) {
  if (srv_) srv_->SetUIState(text);
}

int ConsoleMCP::Port() const { return http_ ? http_->Port() : 0; }

platform::Service ConsoleMCP::AsService() {
  platform::Service s;
  s.name = "ConsoleMCP";
  // Reports success even without a tool server. The callbacks hold a bare this, so the ConsoleMCP
  // must outlive the service record.
  s.startup = [this] {
    ServiceStartup();
    return base::Ok();
  };
  s.shutdown = [this] {
    ServiceShutdown();
    return base::Ok();
  };
  s.methods = {Bind("ReportUIState", this, &ConsoleMCP::ReportUIState)};
  return s;
}

ConsoleMCP& GetConsoleMCP() {
  // Never deleted, so the destructor does not run at exit and stopping is left to the service's
  // shutdown callback. The manager is looked up at each use, not here.
  static auto* service = new ConsoleMCP(std::make_shared<TermAdapter>(GetTerminalManager()),
                                        PanelBrowser([] { return GetBrowserManager().Manager(); }));
  return *service;
}

}  // namespace tavlo::desktop
