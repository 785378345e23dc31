// The harness's own tool-server client against the desktop's tool server: `tavlo test-serve` runs as
// a peer process with homes of its own, and mcp::DialHTTP reaches its "/mcp" while mcp::DialStdio
// reaches it through a real `tavlo console-shim`.
#include <gtest/gtest.h>

#include "vyx-harness/mcp/client.h"
#include "vyx-harness/tests/testing_util.h"

namespace vyx::mcp {
namespace {

using namespace std::chrono_literals;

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
    desktop_ = std::make_unique<Desktop>(std::vector<std::string>{"test-serve", "-port", "0"});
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
  auto sent = (*c)->CallTool(Limit(), "tavlo_terminal_send", R"({"id":"t1","text":"ls\n"})");
  ASSERT_FALSE(sent.has_value());
  const RpcError* rpc = sent.error().As<RpcError>();
  ASSERT_NE(rpc, nullptr) << sent.error().Message();
  EXPECT_EQ(rpc->code, -32000);
  EXPECT_TRUE(rpc->message.starts_with("tavlo-console 桌面端不可达: ")) << rpc->message;
  EXPECT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace vyx::mcp
