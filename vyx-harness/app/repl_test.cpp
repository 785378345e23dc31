// The line mode as the user drives it: standard input from a file, standard output and error to
// files, the real harness, and the fake model provider on loopback.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/fakes/fake_provider.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/app/testing_util.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::app {
namespace {

using tools::testing::TempDir;
using tools::testing::WriteText;
using tools::testing::ReadText;
using testing::Redirect;

TEST(LineMode, SlashCommandsShellCommandsAndTurns) {
  TempDir home, ws;
  ::setenv("VYX_HOME", home.path().c_str(), 1);
  fakes::FakeProvider fake;
  ASSERT_TRUE(fake.Ok()) << fake.StartError();
  fake.Script({{{"content", "init answer"}}, {{"content", "Summary line\nmore"}, {"whole", true}}});

  Options o;
  o.workspace = ws.path();
  o.client = llm::NewClient("fake", fake.BaseUrl(), "k", "fake-model");
  o.no_plugins = true;
  auto made = App::New(o);
  ASSERT_TRUE(made) << made.error().Message();
  App& a = **made;

  // A saved session whose name carries no time.
  WriteText(ws / ".vyx/sessions/custom.json",
            R"({"version": 1, "messages": [{"role": "user", "content": "old talk"}]})");
  WriteText(ws / "in.txt",
            "   \n/help\n/plan\n/plan\n/goal\n/resume 0\n/resume abc\n/modelx\n/model\n!\n!  echo bang\n"
            "/help me\n/resume\n/new\n/resume 1\n/compact\n/exit\nnever sent\n");
  {
    Redirect in(0, ws / "in.txt", O_RDONLY);
    Redirect out(1, ws / "out.txt", Redirect::kWrite);
    Redirect err(2, ws / "err.txt", Redirect::kWrite);
    ASSERT_TRUE(a.PlainREPL(base::Context::Background()));
  }
  std::string out = ReadText(ws / "out.txt");
  std::string err = ReadText(ws / "err.txt");

  EXPECT_TRUE(out.starts_with("vyx-harness " + Version() + " - 输入消息开始对话，/help 查看命令\n\n> \n> "))
      << "a blank line only shows the prompt again:\n" << out;
  for (std::string_view want : {
           "/new /clear  保存当前会话并开新会话\n",
           "计划模式: true\n", "计划模式: false\n", "（当前无 goal）\n",
           "（尚未配置任何提供商）\n添加: vyxh model\n",
           "\n> bang\n",
           "init answer\n",
           " 1. ", " · /help me\n 2. 更早 · old talk\n恢复: /resume N\n",
           "已保存当前会话并开启新会话\n",
           "已恢复会话: /help me\n",
           "已压缩会话: Summary line\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n---\n" << out;
  }
  EXPECT_TRUE(out.ends_with("\n> 再见！\n")) << out;
  EXPECT_EQ(err,
            "用法: /resume N\n用法: /resume N\n错误: 提供商 \"x\" 不存在，可用: []\n用法: !<命令>\n");

  // "/help me" went to the model as a message; nothing after "/exit" did.
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"]["messages"].back()["content"], "/help me");
}

}  // namespace
}  // namespace vyx::app
