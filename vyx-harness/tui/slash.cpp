/*
 * Carries out the slash commands of the chat and reports their outcome as transcript blocks.
 * HandleSlash matches whole lines, while /model and /resume, which take arguments, have entry
 * points of their own. Slow work leaves the event loop: compaction goes through Launch, and the
 * model view is read on a detached thread whose message comes back to ModelViewRead. Actions that
 * start a run or replace the session or model ask Busy first, which refuses them while a turn is
 * running.
 */
#include "vyx-harness/tui/slash.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "base/text.h"
#include "vyx-harness/agent/agent.h"
#include "vyx-harness/agent/goal.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/app/app.h"
#include "vyx-harness/app/slash.h"
#include "vyx-harness/tui/loop.h"
#include "vyx-harness/tui/popups.h"

namespace vyx::tui {
namespace {

// How long a manual compaction may take.
constexpr std::chrono::seconds kCompactLimit{120};

// The prompt that /init submits as an ordinary run. It is an instruction to the model, so
// rewording it changes what the run does, such as amending an existing AGENTS.md instead of
// rewriting it.
constexpr std::string_view kInitTask =
    "初始化工作区说明：请先分析当前工作区的代码结构（目录布局、构建命令、测试命令、技术栈与架构约定），然后在工作区根目录创建 "
    "AGENTS.md——面向 coding agent 的工作指南，包含：项目概述、构建与测试命令、代码风格与关键约定、常见的坑。若 AGENTS.md "
    "已存在，在其基础上核对并增补缺漏，不要整体重写。注意：AGENTS.md 不会被自动注入上下文（保持默认提示词精简），后续会话的 agent "
    "会按需自行读取，因此内容务必精炼、可扫描、只写稳定事实。";

void Add(Chat& chat, BlockKind kind, std::string text) { chat.AddBlock(LineBlock(kind, std::move(text))); }

// The refusal of an action that needs an idle interface; true when refused.
bool Busy(Chat& chat, std::string_view action) {
  if (!chat.running) return false;
  Add(chat, BlockKind::kError, "当前有任务在执行，等空闲后再" + std::string(action));
  return true;
}

// The rest of the line after the command, trimmed.
std::string Argument(const std::string& line, std::string_view command) {
  // Cuts by length without comparing, so the caller must already have matched the command: "/model
  // a/b " gives "a/b", but a line shorter than the command would make substr throw.
  return base::TrimSpace(std::string_view(line).substr(command.size()));
}

ReplayFn Replayer(Chat& chat) {
  // The function holds the chat by reference, so the chat must outlive whatever keeps the
  // function.
  return [&chat](const std::string& header, const std::string& notice) { ResetForReplay(chat, header, notice); };
}

}  // namespace

std::string FullScreenHelp() {
  return "/help   显示本帮助\n"
         "!       空输入框按 ! 进入命令模式：所输命令回车直接执行（再按 ! 退出）\n"
         "/init   分析代码库并生成/更新 AGENTS.md\n"
         "/model  弹窗选择模型；/model 提供商/模型 直填切换\n"
         "/resume 弹窗恢复历史会话；/resume N 按序号恢复\n"
         "/plan   进入/退出计划模式（F2 同效）\n"
         "/goal   查看当前 goal 状态\n"
         "/compact 压缩会话历史为摘要（历史过长时也会在回合开始自动压缩）\n"
         "/new    保存当前会话并清屏开新会话（/clear 同效）\n"
         "/exit   退出（/quit 同效；Ctrl+C 空闲时按两次退出，Ctrl+D 同）\n"
         "运行中输入消息回车 = 并入当前任务（当前步骤后生效，不打断在跑的工具；Ctrl+C 中断会丢弃未生效的排队消息）\n"
         "快捷键：Ctrl+O 展开/折叠思考与工具块 · Tab 补全/切换模式（auto→计划→审批） · Shift+Tab 切换鼠标 · PgUp/PgDn 翻页\n"
         "换行：Alt+Enter 或 Ctrl+J 插入换行（Enter 发送）；粘贴的多行文本保留换行，输入框中显示为 ↵\n"
         "鼠标：滚轮滚动 · 单击展开 · 拖选复制";
}

SlashResult HandleSlash(Chat& chat, const std::string& line) {
  auto root = chat.app->Root();
  if (line == "/help") {
    Add(chat, BlockKind::kText, FullScreenHelp());
  } else if (line == "/init") {
    if (!Busy(chat, "/init")) {
      Add(chat, BlockKind::kInfo, "（初始化工作区：分析代码库并生成 AGENTS.md）");
      StartRun(chat, std::string(kInitTask));
    }
  } else if (line == "/plan") {
    root->SetPlanMode(!root->InPlanMode());
  } else if (line == "/goal") {
    std::string goal = chat.app->harness().Goals()->Marshal();
    if (goal.empty()) Add(chat, BlockKind::kInfo, "（当前无 goal）");
    else Add(chat, BlockKind::kText, goal);
  } else if (line == "/compact") {
    if (!Busy(chat, "压缩")) {
      Add(chat, BlockKind::kInfo, "（压缩会话历史…）");
      // Raised before the launch, so the flag is already up when the task's result comes in.
      chat.compacting = true;
      // The task captures only root and leaves the chat alone; its result travels back as a
      // message, with either the summary or the error text filled in.
      Launch(chat, [root](const base::Context& ctx) -> Message {
        auto [limited, cancel] = base::WithTimeout(ctx, kCompactLimit);
        auto summary = root->Compact(limited);
        cancel();
        if (!summary) return CompactDoneMsg{"", summary.error().Message()};
        return CompactDoneMsg{*summary, ""};
      });
    }
  } else if (line == "/new" || line == "/clear") {
    if (!Busy(chat, "开新会话")) {
      // The save has to come before NewSession, and its result is reported only after the
      // clearing, since a block added earlier would be wiped with the rest.
      auto saved = chat.app->AutoSave();
      chat.app->NewSession();
      chat.blocks.clear();
      chat.todos.clear();
      chat.goal_text.clear();
      chat.scroll_up = 0;
      if (saved) Add(chat, BlockKind::kInfo, "已保存当前会话并开启新会话");
      else Add(chat, BlockKind::kError, "保存会话失败: " + saved.error().Message());
    }
  } else if (line == "/exit" || line == "/quit") {
    return {true, true};
  } else {
    // Comparisons are on the whole line, so "/plan x" also ends here, unhandled.
    return {};
  }
  return {true, false};
}

void ModelSlash(Chat& chat, const std::string& line) {
  if (Busy(chat, "切换模型")) return;
  if (chat.models_reading) return;  // the one under way answers
  // Stays set until ModelViewRead clears it, so the thread has to post a message on failure as
  // well; otherwise later /model lines would be ignored.
  chat.models_reading = true;
  if (app::ModelViewAsksEndpoint()) Add(chat, BlockKind::kInfo, "⟳ 正在检测服务端模型（GET /models）…");
  // The detached thread may outlive the chat, so it captures copies of the queue handles, the
  // context and the argument, not the chat itself.
  std::thread([events = chat.events, wake = chat.wake, ctx = chat.ctx, arg = Argument(line, "/model")] {
    ModelViewMsg msg{arg, nullptr, ""};
    if (auto view = app::ReadModelView()) msg.view = std::make_shared<const app::ModelView>(std::move(*view));
    else msg.err = view.error().Message();
    (void)Post(*events, wake.get(), ctx, std::move(msg));  // dropped once the interface is gone
  }).detach();
}

void ModelViewRead(Chat& chat, const ModelViewMsg& msg) {
  // Cleared before any return below, so a failed read does not block the next /model.
  chat.models_reading = false;
  if (!msg.view) {
    Add(chat, BlockKind::kError, (msg.arg.empty() ? "读取配置失败: " : "切换模型失败: 读取配置: ") + msg.err);
    return;
  }
  // A failed model list is reported but does not end the command: the popup or the switch goes on
  // with the view that was read.
  if (!msg.view->list_err.empty()) Add(chat, BlockKind::kError, std::string(app::kModelListFailed) + msg.view->list_err);
  if (msg.arg.empty()) {
    OpenModelPopup(chat, msg.view);
    return;
  }
  // A run may have started while the settings were read.
  if (Busy(chat, "切换模型")) return;
  auto switched = chat.app->ModelCmd(*msg.view, msg.arg);
  if (!switched) Add(chat, BlockKind::kError, "切换模型失败: " + switched.error().Message());
  else Add(chat, BlockKind::kText, *switched);
}

void ResumeSlash(Chat& chat, const std::string& line) {
  std::string arg = Argument(line, "/resume");
  if (arg.empty()) {
    OpenResumePopup(chat, Replayer(chat));
    return;
  }
  int n = app::ParseSessionIndex(arg);
  // Zero is the parser's answer for an unusable argument, so it gets the usage line instead of a
  // lookup.
  if (n == 0) {
    Add(chat, BlockKind::kError, "用法: /resume N（N 为列表序号）");
    return;
  }
  // A restore replaces the history and the to-do list that a running turn works on.
  if (Busy(chat, "恢复会话")) return;
  auto resumed = chat.app->ResumeByIndex(n);
  if (!resumed) {
    Add(chat, BlockKind::kError, resumed.error().Message());
    return;
  }
  ResetForReplay(chat, "已恢复会话: " + resumed->title, resumed->own_file ? std::string(app::App::kOwnFileNotice) : "");
}

}  // namespace vyx::tui
