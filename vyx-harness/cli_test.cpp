/*
 * Pins the text helpers of the command line by exact value: help rows with their column spacing,
 * flag reordering and progress reports. Each helper returns its result, so the tests print
 * nothing, share no state and can run in any order.
 */
#include "vyx-harness/cli.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace vyx::cli {
namespace {

TEST(CliTest, HelpTextColumns) {
  std::string help = HelpText("1.2.3");
  std::vector<std::string> lines = base::Split(help, "\n");
  ASSERT_GE(lines.size(), 24u);
  EXPECT_EQ(lines[0], "vyx-harness 1.2.3 - 零依赖终端 agent harness（vyxh）");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "用法:");
  // The common column is three spaces after the longest command line; the placeholders in Chinese
  // take two columns per character.
  EXPECT_EQ(lines[3], "  vyxh                     全屏交互（默认模式）");
  EXPECT_EQ(lines[6], "  vyxh <任务描述>          单任务模式：直接流式输出结果后退出");
  EXPECT_EQ(lines[7], "  vyxh !<命令>             直接执行 shell 命令（不经模型）");
  EXPECT_EQ(lines[12], "  vyxh config prompt [set|reset]      自定义系统提示词");
  EXPECT_EQ(lines[13], "  vyxh config steps [n|reset]         工具循环轮次上限");
  EXPECT_EQ(lines[14], "  vyxh config compact [n]             自动压缩阈值（正数=阈值，0=默认，负数=关闭）");
  EXPECT_EQ(lines[15], "  vyxh config autoapprove [on|off]    非交互自动批准");
  EXPECT_EQ(lines[16], "  vyxh config policy [write-workspace|read-workspace|off]  统一规则串（默认 off）");
  EXPECT_EQ(lines[18], "  vyxh disconnect weixin   断开并停止微信 ClawBot 守护进程");
  EXPECT_EQ(lines[21], "                           (配置: settings.json wikinode 段或 VYX_WIKINODE_* 环境变量)");
  EXPECT_EQ(lines[24], "                           (可选名称过滤; -version 指定版本,缺省配套当前主程序)");
  EXPECT_EQ(lines[26], "  vyxh version             版本号与当前生效配置");
  // The tail is matched as a suffix, so an added row shifts the indices above but not this check.
  EXPECT_TRUE(base::HasSuffix(help, "\n\n配置: ~/.vyx/settings.json（VYX_HOME 可重定位）；环境变量\n"
                                    "OPENAI_BASE_URL / OPENAI_API_KEY / VYX_MODEL 临时覆盖。\n"));
}

TEST(CliTest, ReorderFlagsMovesNamedFlagsFirst) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // The name is passed without dashes and matches with one or two. A last "-version" without a
  // value moves alone, and "-versions" merely shares the prefix, so it stays where it is.
  const Case cases[] = {
      {{"a", "b", "-version", "1.0"}, {"-version", "1.0", "a", "b"}},
      {{"a", "--version=2", "b"}, {"--version=2", "a", "b"}},
      {{"-version", "1", "a", "--version", "2"}, {"-version", "1", "--version", "2", "a"}},
      {{"a", "-version"}, {"-version", "a"}},
      {{"-versions", "x", "-y", "v"}, {"-versions", "x", "-y", "v"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReorderFlags(c.in, {"version"}), c.out) << base::Join(c.in, " ");
}

TEST(CliTest, DownloadProgressText) {
  // 1572864 / 1048576 = 1.5, so a megabyte here is 2^20 bytes. Totals of -1 and 0 both count as
  // unknown and leave out the "/".
  EXPECT_EQ(DownloadProgressText("", 1572864, -1), "\r下载中 1.5 MB   ");
  EXPECT_EQ(DownloadProgressText("", 0, 0), "\r下载中 0.0 MB   ");
  EXPECT_EQ(DownloadProgressText("vyx-a", 524288, 2097152), "\rvyx-a 下载中 0.5/2.0 MB   ");
}

}  // namespace
}  // namespace vyx::cli
