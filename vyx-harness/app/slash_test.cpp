/*
 * Pins the exact help text and the way the exit code and the visible output are taken from a shell
 * command's result text.
 */
#include "vyx-harness/app/slash.h"

#include <gtest/gtest.h>

#include "vyx-harness/app/app.h"

namespace vyx::app {
namespace {

TEST(Slash, HelpListsEveryCommandButInit) {
  EXPECT_EQ(SlashCommands().size(), 9u);
  EXPECT_EQ(SlashHelp(),
            "/help  显示本帮助\n"
            "/model  选择/切换模型\n"
            "/resume  恢复历史会话\n"
            "/plan  进入/退出计划模式\n"
            "/goal  查看当前 goal\n"
            "/compact  压缩会话历史为摘要\n"
            "/new /clear  保存当前会话并开新会话\n"
            "/exit /quit  退出\n"
            "!cmd    行首感叹号直接执行 shell 命令（如 !git status，不经模型）\n"
            "（会话在每轮回复后自动保存）\n");
}

// Only a marker that ends the text is cut, together with the line breaks before it. A marker
// followed by other text is output and stays, so the fifth case loses its second marker and keeps
// the first. The "(no output)" placeholder goes with its marker, leaving an empty string.
TEST(BangOutput, StripsTheExitCodeTail) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello\n\n[exit code: 0]\n", "hello"},
      {"a\nb\n[exit code: 1]", "a\nb"},
      {"(no output) [exit code: 0]", ""},
      {"[exit code: -1] exec: not found\n", "[exit code: -1] exec: not found"},
      {"x\n[exit code: 0] y\n[exit code: 2]\n", "x\n[exit code: 0] y"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(BangOutput(c.in), c.want) << c.in;
}

// The last complete marker decides: codes 3 and then 2 give 2. An unclosed marker or none gives 0,
// unless a sandbox denial line is present, which gives 1. A marker after a denial line wins again,
// hence 0 in the last case.
TEST(BangExitCode, ReadsTheLastMarker) {
  struct Case {
    std::string in;
    int want;
  } cases[] = {
      {"hello\n[exit code: 0]", 0},
      {"(no output) [exit code: 7]", 7},
      {"x\n[exit code: 3] y\n[exit code: 2]\n", 2},
      {"[exit code: -1] exec: not found\n", -1},
      {"[exit code: 12", 0},
      {"plain", 0},
      {"touch: cannot touch '/usr/x': Permission denied\n[sandbox: file access denied under write-workspace mode]\n\n"
       "the command was blocked by the file sandbox",
       1},
      {"x\n[sandbox: unix socket denied under write-workspace mode]\nrefused: unix socket (x)\n\nthe command", 1},
      {"x\n[sandbox: file access denied under write-workspace mode]\n[exit code: 0]", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(BangExitCode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vyx::app
