// `vyxh wikinode`: the harness as an unattended worker of the vyx-wiki service until SIGINT or
// SIGTERM, then the node goes offline and the harness is saved, stopped and closed.
#include "vyx-harness/wikinode_cmd.h"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/flag.h"
#include "base/text.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/app/interrupt.h"
#include "vyx-harness/cli.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/config/runtime.h"
#include "vyx-harness/wikinode/node.h"

namespace vyx::cli {
namespace {

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string QuestionInstruction(const std::string& title, const std::string& sender, const std::string& content) {
  return fmt::format(
      "【任务沟通】任务《{}》上，「{}」对你说：{}\n\n请直接回答这条沟通；回答要简洁，先给结论。如果需要查文件或跑命令来确认，先查再答。",
      title, sender, content);
}

}  // namespace

std::vector<std::string> CleanCaps(const std::vector<std::string>& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) {
    std::string t = base::TrimSpace(c);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string TaskInstruction(const std::string& title, const std::string& detail) {
  std::string text =
      "完成下面的任务。做完后给出结果说明（做了什么、改了哪里、怎么验证的），这份说明会作为执行结果交给确认人复核；"
      "过程中踩到值得复用的坑，顺手解决。\n\n任务：" +
      title + "\n";
  if (!base::TrimSpace(detail).empty()) text += "\n" + detail + "\n";
  return text;
}

void RunWikinodeCmd(const std::vector<std::string>& words) {
  base::FlagSet flags("wikinode");
  std::string* url = flags.String("url", "", "vyx-wiki 的 MCP 端点（如 http://127.0.0.1:8765/mcp）");
  std::string* token = flags.String("token", "", "vyx-wiki 令牌（节点无人值守，建议 trusted 级别）");
  std::string* name = flags.String("name", "", "节点名（默认 hostname）");
  std::string* caps = flags.String("caps", "", "能力标签，逗号分隔（与任务 tags 匹配，越重合越优先领取）");
  int* interval = flags.Int("interval", 0, "轮询间隔秒数（默认 15）");
  std::string* workspace = flags.String("workspace", "", "执行任务时的工作区（默认当前目录）");
  int* max_steps = flags.Int("max-steps", 0, "单个任务的步数上限（默认沿用全局配置）");
  flags.ParseOrExit(words);

  // The environment only adjusts a "wikinode" section that the settings file has.
  config::WikiNode s;
  if (auto settings = config::LoadFileForUpdate(); settings) {
    if (auto section = config::WikiNodeRuntime(&*settings)) s = std::move(*section);
  }
  if (!url->empty()) s.url = *url;
  if (!token->empty()) s.token = *token;
  if (!name->empty()) s.name = *name;
  if (!workspace->empty()) s.workspace = *workspace;
  if (!caps->empty()) s.caps = base::Split(*caps, ",");
  if (*interval > 0) s.interval = *interval;
  if (*max_steps > 0) s.max_steps = *max_steps;
  if (s.name.empty()) s.name = HostName();
  s.caps = CleanCaps(s.caps);

  app::Options options;
  options.workspace = s.workspace;
  options.max_steps = static_cast<int>(s.max_steps);
  auto made = app::App::New(std::move(options));
  if (!made) Fatal(made.error());
  std::shared_ptr<app::App> app = std::move(*made);

  auto run = [app](const base::Context& ctx, const std::string& text) -> base::Result<std::string> {
    app->NewSession();
    return app->Root()->Run(ctx, text);
  };
  auto exec = std::make_shared<wikinode::ExecutorFunc>(
      [run](const base::Context& ctx, const std::string& title, const std::string& detail) {
        return run(ctx, TaskInstruction(title, detail));
      },
      [run](const base::Context& ctx, const std::string& title, const std::string& content,
            const std::string& sender) { return run(ctx, QuestionInstruction(title, sender, content)); });
  // Titles, names and error bodies come from wiki members: none of their control sequences
  // reaches the operator's terminal.
  auto log = [](const std::string& message) { app::Out("  " + app::Neutralize(message) + "\n"); };
  wikinode::Config cfg{s.url, s.token, s.name, s.caps, std::chrono::seconds(s.interval), s.workspace, 0,
                       wikinode::StateFile(config::Home(), s.url, s.name)};
  cfg.earlier_state_file = wikinode::EarlierStateFile(config::Home(), s.url, s.name);
  auto node = wikinode::Node::New(exec, log, cfg);
  if (!node) Fatal(node.error());

  // A stop by the service manager (SIGTERM) leaves like Ctrl-C: the node goes offline first.
  auto watch = app::InterruptWatch::Start({SIGINT, SIGTERM});
  app::Out(app::Neutralize(fmt::format("🤝 vyxh wikinode 已启动：{}（能力 {}）\n   vyx-wiki: {}\n   Ctrl-C 退出（会先置离线）\n",
                                       s.name, base::ListText(s.caps), s.url)));
  if (auto st = (*node)->Run(watch->Context()); !st) Fatal(st.error());
  watch->Stop();
  // The last conversation is otherwise lost: each is saved only when the next one starts.
  (void)app->AutoSave();  // best effort, as before: the node is going offline either way
  app->StopBackground();
  app->Close();
}

}  // namespace vyx::cli
