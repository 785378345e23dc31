// The desktop program as a peer of the harness's tests: `tavlo` (built in this tree, TAVLO_PROGRAM)
// started as a child process. Test code only.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/files.h"

namespace vyx::mcp {

inline std::string Tavlo() { return TAVLO_PROGRAM; }

// A tavlo child (arguments after the program: `test-serve …`, or none for the window) with homes of
// its own in a temporary folder and no harness server to manage; its tool server binds a port of
// the system's choice. Ready once its console-mcp.json names the bound port.
class Desktop {
 public:
  explicit Desktop(const std::vector<std::string>& args) {
    for (const char* d : {"home", "vyx", "xdg/tavlo"}) EXPECT_TRUE(base::MkdirAll(dir_ / d));
    testutil::WriteFile(dir_ / "xdg/tavlo/config.json", R"({"serverMode":"remote"})", 0600);
    testutil::WriteFile(dir_ / "xdg/tavlo/console-mcp.json", R"({"port":0})", 0600);
    base::ProcessOptions o;
    o.argv = {Tavlo()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = base::Environ();
    std::erase_if(*o.env, [](const std::string& e) {
      return e.starts_with("HOME=") || e.starts_with("XDG_CONFIG_HOME=") || e.starts_with("VYX_HOME=") ||
             e.starts_with("TAVLO_CONSOLE_TOKEN=");
    });
    o.env->insert(o.env->end(), {"HOME=" + dir_ / "home", XdgEntry(), "VYX_HOME=" + dir_ / "vyx"});
    o.stdout_mode = base::ProcessOptions::Output::kNull;
    o.stderr_mode = base::ProcessOptions::Output::kFile;
    o.stderr_file = dir_ / "stderr";
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return;
    proc_ = std::move(*p);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline && !proc_->WaitFor(std::chrono::milliseconds(0))) {
      auto cfg = base::ParseJson(base::ReadFile(dir_ / "xdg/tavlo/console-mcp.json").value_or(""));
      if (cfg && cfg->value("port", 0) != 0) {
        port_ = (*cfg)["port"];
        token_ = (*cfg)["token"];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Desktop() { Stop(); }

  // Ends the desktop (SIGTERM, then SIGKILL after 15 s) and waits for it.
  void Stop() {
    if (!proc_ || stopped_) return;
    stopped_ = true;
    proc_->Signal(SIGTERM);
    if (!proc_->WaitFor(std::chrono::seconds(15))) {
      proc_->Signal(SIGKILL);
      (void)proc_->Wait();
    }
  }
  bool Ready() const { return port_ != 0; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  const std::string& Token() const { return token_; }
  // The plugin wrapper the desktop installs for the harness (it may still be on its way).
  std::string Wrapper() const { return dir_ / "vyx/plugins/tavlo-console"; }
  std::string Stderr() const { return base::ReadFile(dir_ / "stderr").value_or(""); }
  // The configuration folder's variable, for a shim that reads the token from console-mcp.json.
  std::string XdgEntry() const { return "XDG_CONFIG_HOME=" + dir_ / "xdg"; }

 private:
  testutil::TempDir dir_{"console-client"};
  std::unique_ptr<base::Process> proc_;
  bool stopped_ = false;
  int port_ = 0;
  std::string token_;
};

// A context for one exchange with the desktop.
inline base::Context Limit() { return base::WithTimeout(base::Context::Background(), std::chrono::seconds(30)).first; }

}  // namespace vyx::mcp
