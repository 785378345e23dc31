#include "vyx-harness/cli.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/flag.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/utf8.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/modes.h"
#include "vyx-harness/selfupdate/selfupdate.h"
#include "vyx-harness/tools/hidden_paths.h"
#include "vyx-harness/weixin/daemon.h"
#include "vyx-harness/wikinode_cmd.h"
#include "vyx-harness/term/tty.h"

namespace vyx::cli {
namespace {

// Columns of a command line on a terminal: the Chinese placeholders take two each.
size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  while (!s.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(s);
    width += d.rune >= 0x1100 ? 2 : 1;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return width;
}

std::string HelpRow(std::string_view command, size_t column, std::string_view description) {
  size_t used = 2 + DisplayWidth(command);
  std::string pad(column > used ? column - used : 2, ' ');
  return fmt::format("  {}{}{}\n", command, pad, description);
}

// Descriptions start three columns after the longest command line; the config commands with a
// word after them share a second column.
constexpr size_t kColumn = 2 + 22 + 3;
constexpr size_t kConfigColumn = 2 + 30 + 6;

void PrintVersion() {
  std::string out = fmt::format("vyx-harness {}\n配置文件: {}\n", Version(), config::Path());
  // The key stays out of this text: it is shown to whoever runs the command and read by the
  // desktop program.
  auto conn = config::Load();
  if (conn) {
    out += fmt::format("默认模型: {}/{}\n接口地址: {}\n", conn->provider, conn->model, conn->base_url);
  }
  std::fputs(out.c_str(), stdout);
  // The version still answers (the desktop reads it), but settings that no command can use are
  // named, as every other command names them.
  if (!conn) app::ErrOut(fmt::format("警告: 配置无法读取，未显示生效配置: {}\n", conn.error().Message()));
}

}  // namespace

void Exit(int status) {
  // A result that never reached its reader is no success: a full disk or a closed terminal gives
  // status 1 and the reason (a status already set, such as a signal's, stays).
  int err = app::StdoutError();
  if (std::fflush(stdout) != 0) {
    err = errno != 0 ? errno : EIO;
  } else if (err == 0 && std::ferror(stdout)) {
    err = EIO;
  }
  if (err == EPIPE) {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
  if (err != 0 && status == 0) {
    std::string line = "错误: 写入标准输出失败: " + base::ErrnoText(err) + "\n";
    (void)!::write(2, line.data(), line.size());
    status = 1;
  }
  std::fflush(stderr);
  std::_Exit(status);
}

bool Interactive() { return term::IsTTY(0) && term::IsTTY(1); }

bool IsHelpWord(const std::string& word) {
  return word == "-h" || word == "-help" || word == "--help" || word == "help";
}

std::string ModelHelpRows() {
  std::string out = HelpRow("vyxh model", kColumn, "模型配置页（多提供商管理）");
  out += HelpRow("vyxh model set <p/m>", kColumn, "设置默认模型（provider/model）");
  out += HelpRow("vyxh model list", kColumn, "逐行列出已配置 提供商/模型（* 为默认）");
  return out;
}

std::string ConfigHelpRows() {
  std::string out = HelpRow("vyxh config", kColumn, "配置摘要");
  out += HelpRow("vyxh config prompt [set|reset]", kConfigColumn, "自定义系统提示词");
  out += HelpRow("vyxh config steps [n|reset]", kConfigColumn, "工具循环轮次上限");
  out += HelpRow("vyxh config compact [n]", kConfigColumn, "自动压缩阈值（正数=阈值，0=默认，负数=关闭）");
  out += HelpRow("vyxh config autoapprove [on|off]", kConfigColumn, "非交互自动批准");
  out += HelpRow("vyxh config policy [write-workspace|read-workspace|off]", 0, "统一规则串（默认 off）");
  return out;
}

std::string PluginsHelpRows() {
  std::string out = HelpRow("vyxh plugins", kColumn, "列出 MCP 插件（本地 stdio / 远程 HTTP）与工具清单");
  out += HelpRow("vyxh plugins download", kColumn, "从官方下载服务器安装插件到 ~/.vyx/plugins/");
  out.append(kColumn, ' ');
  out += "(可选名称过滤; -version 指定版本,缺省配套当前主程序)\n";
  return out;
}

std::string HelpText(const std::string& version) {
  std::string out = fmt::format("vyx-harness {} - 零依赖终端 agent harness（vyxh）\n\n用法:\n", version);
  out += HelpRow("vyxh", kColumn, "全屏交互（默认模式）");
  out += HelpRow("vyxh -resume", kColumn, "恢复上一次会话");
  out += HelpRow("vyxh -plan", kColumn, "以计划模式启动");
  out += HelpRow("vyxh <任务描述>", kColumn, "单任务模式：直接流式输出结果后退出");
  out += HelpRow("vyxh !<命令>", kColumn, "直接执行 shell 命令（不经模型）");
  out += ModelHelpRows();
  out += ConfigHelpRows();
  out += HelpRow("vyxh connect weixin", kColumn, "连接微信 ClawBot(后台守护进程,消息由本地 agent 回答)");
  out += HelpRow("vyxh disconnect weixin", kColumn, "断开并停止微信 ClawBot 守护进程");
  out += HelpRow("vyxh server", kColumn, "启动 Responses API 接入服务(ORS 兼容,默认 127.0.0.1:7400)");
  out += HelpRow("vyxh wikinode", kColumn, "vyx-wiki 任务节点：自动领取 vyx-wiki 协作空间的任务并完成");
  out.append(kColumn, ' ');
  out += "(配置: settings.json wikinode 段或 VYX_WIKINODE_* 环境变量)\n";
  out += PluginsHelpRows();
  out += HelpRow("vyxh update", kColumn, "检查并更新自身到下载服务器最新版(-y 跳过确认)");
  out += HelpRow("vyxh version", kColumn, "版本号与当前生效配置");
  out +=
      "\n"
      "全屏快捷键: ↑↓ 历史 · PgUp/PgDn/滚轮 翻页 · Ctrl+O 展开思考/工具块 ·\n"
      "F2 计划模式 · Tab 补全指令/切换模式 · Shift+Tab 切换鼠标 · Alt+Enter/Ctrl+J 换行 ·\n"
      "Ctrl+C 中断执行（空闲按两次退出） · Ctrl+D 退出 · /model /resume /plan /goal 指令 ·\n"
      "!cmd 直接执行命令 · 鼠标单击展开、拖选复制\n"
      "\n"
      "配置: ~/.vyx/settings.json（VYX_HOME 可重定位）；环境变量\n"
      "OPENAI_BASE_URL / OPENAI_API_KEY / VYX_MODEL 临时覆盖。\n";
  return out;
}

void Main(int argc, char** argv) {
  base::IgnoreSigpipe();
  // The keys live in this process's environment; the commands it runs must not read them there.
  base::MarkNotDumpable();
  // What a command leaves running comes back to this process, which ends it (tools/bash.h).
  base::BecomeChildSubreaper();
  // The harness's own folders as they are now: a link on their way re-pointed later by a command
  // neither uncovers them nor moves the settings this process loads.
  tools::PinHiddenPaths();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    const std::string& w = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (w == "-h" || w == "help" || w == "--help") {
      std::fputs(HelpText(Version()).c_str(), stdout);
      Exit(0);
    }
    if (w == "version" || w == "-version" || w == "--version") {
      PrintVersion();
      Exit(0);
    }
    if (w == "plugins") {
      RunPluginsCmd(rest);
      Exit(0);
    }
    if (w == "update") {
      RunUpdateCmd(rest);
      Exit(0);
    }
    if (w == "model") {
      RunModelCmd(rest);
      Exit(0);
    }
    if (w == "config") {
      RunConfigCmd(rest);
      Exit(0);
    }
    if (w == "server") {
      RunServerCmd(rest);
      Exit(0);
    }
    if (w == "wikinode") {
      RunWikinodeCmd(rest);
      Exit(0);
    }
    if (w == "connect") {
      weixin::Connect(rest);
      Exit(0);
    }
    if (w == "disconnect") {
      weixin::Disconnect(rest);
      Exit(0);
    }
    if (w.empty() || w[0] != '-') {
      RunTaskCmd(args);
      Exit(0);
    }
  }
  base::FlagSet flags("vyxh");
  bool* resume = flags.Bool("resume", false, "恢复上一次会话的上下文");
  bool* plan = flags.Bool("plan", false, "以计划模式启动（exit_plan_mode 呈交计划）");
  flags.ParseOrExit(args);
  if (Interactive()) {
    RunChat(*resume, *plan);
  } else {
    RunPlain(*resume);
  }
  Exit(0);
}

}  // namespace vyx::cli
