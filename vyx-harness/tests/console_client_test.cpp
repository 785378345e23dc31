// The harness's own tool-server client against the desktop's tool server: `tavlo test-serve` runs as
// a peer process with homes of its own, and mcp::DialHTTP reaches its "/mcp" while mcp::DialStdio
// reaches it through a real `tavlo console-shim`.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/files.h"
#include "vyx-harness/mcp/client.h"

namespace vyx::mcp {
namespace {

using namespace std::chrono_literals;

std::string Tavlo() { return TAVLO_PROGRAM; }

// A `tavlo test-serve` child whose tool server binds a port of the system's choice; ready once its
// console-mcp.json names the bound port.
class Desktop {
 public:
  Desktop() {
    for (const char* d : {"home", "vyx", "xdg/tavlo"}) EXPECT_TRUE(base::MkdirAll(dir_ / d));
    testutil::WriteFile(dir_ / "xdg/tavlo/config.json", R"({"serverMode":"remote"})", 0600);
    testutil::WriteFile(dir_ / "xdg/tavlo/console-mcp.json", R"({"port":0})", 0600);
    base::ProcessOptions o;
    o.argv = {Tavlo(), "test-serve", "-port", "0"};
    o.env = base::Environ();
    std::erase_if(*o.env, [](const std::string& e) {
      return e.starts_with("HOME=") || e.starts_with("XDG_CONFIG_HOME=") || e.starts_with("VYX_HOME=") ||
             e.starts_with("TAVLO_CONSOLE_TOKEN=");
    });
    o.env->insert(o.env->end(), {"HOME=" + dir_ / "home", XdgEntry(), "VYX_HOME=" + dir_ / "vyx"});
    o.stdout_mode = o.stderr_mode = base::ProcessOptions::Output::kNull;
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return;
    proc_ = std::move(*p);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline && !proc_->WaitFor(0ms)) {
      auto cfg = base::ParseJson(base::ReadFile(dir_ / "xdg/tavlo/console-mcp.json").value_or(""));
      if (cfg && cfg->value("port", 0) != 0) {
        port_ = (*cfg)["port"];
        token_ = (*cfg)["token"];
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Desktop() { Stop(); }

  // Ends the desktop (SIGTERM, then SIGKILL after 15 s) and waits for it.
  void Stop() {
    if (!proc_ || stopped_) return;
    stopped_ = true;
    proc_->Signal(SIGTERM);
    if (!proc_->WaitFor(15s)) {
      proc_->Signal(SIGKILL);
      (void)proc_->Wait();
    }
  }
  bool Ready() const { return port_ != 0; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  const std::string& Token() const { return token_; }
  // The configuration folder's variable, for a shim that reads the token from console-mcp.json.
  std::string XdgEntry() const { return "XDG_CONFIG_HOME=" + dir_ / "xdg"; }

 private:
  testutil::TempDir dir_{"console-client"};
  std::unique_ptr<base::Process> proc_;
  bool stopped_ = false;
  int port_ = 0;
  std::string token_;
};

base::Context Limit() { return base::WithTimeout(base::Context::Background(), 30s).first; }

// What every client must see of the desktop's server: its name, 25 tools with seven read-only
// hints, a text result, and a failed call to an unknown tool that names the tools.
void ExpectTheToolServer(Client& c) {
  EXPECT_EQ(c.ServerInfo().name, "tavlo-console");
  auto tools = c.ListTools(Limit());
  ASSERT_TRUE(tools.has_value()) << tools.error().Message();
  EXPECT_EQ(tools->size(), 25u);
  size_t read_only = 0;
  for (const Tool& t : *tools) {
    EXPECT_TRUE(t.input_schema.has_value()) << t.name;
    if (t.annotations && t.annotations->read_only_hint) read_only++;
  }
  EXPECT_EQ(read_only, 7u);
  auto state = c.CallTool(Limit(), "tavlo_ui_state", "{}");
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_FALSE(state->is_error);
  ASSERT_EQ(state->content.size(), 1u);
  EXPECT_EQ(state->content[0].type, "text");
  EXPECT_EQ(state->content[0].text, "(界面状态尚未上报:前端窗口可能未聚焦/未连接)");
  auto unknown = c.CallTool(Limit(), "nope", "");
  ASSERT_TRUE(unknown.has_value()) << unknown.error().Message();
  EXPECT_TRUE(unknown->is_error);
  ASSERT_EQ(unknown->content.size(), 1u);
  EXPECT_NE(unknown->content[0].text.find("tavlo_browser_wait_for"), std::string::npos) << unknown->content[0].text;
}

class ConsoleClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<Desktop>();
    ASSERT_TRUE(desktop_->Ready());
  }
  std::unique_ptr<Desktop> desktop_;
};

TEST_F(ConsoleClientTest, OverHTTP) {
  auto c = DialHTTP(Limit(), desktop_->Endpoint(), desktop_->Token());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ExpectTheToolServer(**c);
  EXPECT_TRUE((*c)->Close());
  // One wrong byte of the token: the handshake is refused.
  std::string wrong = desktop_->Token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  auto refused = DialHTTP(Limit(), desktop_->Endpoint(), wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("401"), std::string::npos) << refused.error().Message();
}

TEST_F(ConsoleClientTest, OverStdioThroughTheShim) {
  // No token on the command line or in the environment: the shim reads console-mcp.json.
  auto c = DialStdio(Limit(), {Tavlo(), "console-shim", desktop_->Endpoint()}, {desktop_->XdgEntry()});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ExpectTheToolServer(**c);
  // With the desktop gone, a call fails at once with the shim's failure line for that request,
  // though its arguments hold an "id" of their own.
  desktop_->Stop();
  auto start = std::chrono::steady_clock::now();
  auto sent = (*c)->CallTool(Limit(), "tavlo_terminal_send", R"({"id":"t1","text":"ls\n"})");
  ASSERT_FALSE(sent.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const RpcError* rpc = sent.error().As<RpcError>();
  ASSERT_NE(rpc, nullptr) << sent.error().Message();
  EXPECT_EQ(rpc->code, -32000);
  EXPECT_TRUE(rpc->message.starts_with("tavlo-console 桌面端不可达: ")) << rpc->message;
  EXPECT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace vyx::mcp
