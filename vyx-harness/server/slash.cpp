// The commands a create request's user text may start with, answered by the server itself or
// turned into a prepared prompt, and the stateless compaction route.
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "vyx-harness/agent/compaction.h"
#include "vyx-harness/agent/goal.h"
#include "vyx-harness/config/runtime.h"
#include "vyx-harness/plugin/release.h"
#include "vyx-harness/server/api.h"
#include "vyx-harness/server/http_surface.h"
#include "vyx-harness/server/server.h"
#include "vyx-harness/server/turn.h"

namespace vyx::server {

namespace http = base::http;

namespace {

// The words IsSlashCommand accepts. Each needs its own branch in RunSlashCommand; a word listed
// here without one ends in the unknown-command error there.
constexpr std::array<std::string_view, 6> kCommands = {"/init", "/plan", "/compact", "/goal", "/skill", "/plugin"};

// Sent to the model in place of the user's text. The /init branch does not look at its argument,
// so words typed after the command are dropped.
constexpr char kInitPrompt[] =
    "/init 任务：扫描当前工作区，理解项目结构与技术栈，生成/更新 AGENTS.md——包含项目概述、常用命令、目录结构与分层、"
    "以及协作时必须遵守的硬性约束。已存在 AGENTS.md 时在原有基础上修订。完成后简述改动。";

// Builds the task text for the model; no file is written here. The purpose goes in unchanged, line
// breaks included.
std::string SkillPrompt(const std::string& purpose) {
  return "/skill 任务：创建一个新技能，用途描述：" + purpose + "\n" + "要求：\n" +
         "1) 由描述拟定一个简短的 kebab-case 名称（如 export-csv）。\n" +
         "2) 在工作区 .vyx/skills/<名称>/SKILL.md 写入技能文件：YAML frontmatter" +
         "（name、description=上述用途描述）+ 正文写清触发时机与操作步骤。\n" +
         "3) 验证：确认文件已写入、frontmatter 可解析、同名技能不存在冲突。\n" +
         "4) 完成后报告技能名与文件路径。技能目录随会话加载，无需其他安装步骤。";
}

// Compares against six fixed bytes, so it is also defined for the negative char values that UTF-8
// text can give, where std::isspace is not.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first word of the text's first line.
std::string FirstWord(std::string_view text) {
  // Without a line break find gives npos and substr takes the whole text. "  /plan off\nmore"
  // yields "/plan"; a text that starts with a line break has an empty first line and yields "".
  std::string line = base::TrimSpace(text.substr(0, text.find('\n')));
  size_t end = 0;
  while (end < line.size() && !IsSpace(line[end])) ++end;
  return line.substr(0, end);
}

}  // namespace

// The whole first word must match, with case: "/plan off" is a command, "/planning" and "/Plan"
// are not.
bool IsSlashCommand(std::string_view text) {
  std::string word = FirstWord(text);
  for (std::string_view c : kCommands) {
    if (word == c) return true;
  }
  return false;
}

// Has two kinds of success. A branch that answers by itself sets handled and reply; one that
// leaves the work to the model sets only prompt. Wrong usage comes back as an error, but a goal,
// plugin or compaction that fails is still a handled command whose reply tells the cause.
base::Result<SlashResult> Server::RunSlashCommand(const base::Context& ctx, Session& session,
                                                  const std::string& text) {
  std::string word = FirstWord(text);
  std::string arg = base::TrimSpace(text);
  // Cutting by the word's length works because the trimmed text starts with that word. The
  // argument may run over several lines: "/goal a\nb" gives "a\nb".
  arg = base::TrimSpace(std::string_view(arg).substr(word.size()));
  SlashResult out;
  if (word == "/goal") {
    out.handled = true;
    const std::shared_ptr<agent::GoalState>& goals = session.Harness()->Goals();
    if (arg.empty()) {
      std::string current = goals->Marshal();
      out.reply = current.empty() ? "（当前无 goal）\n设定: /goal <目标描述>" : "当前 goal：\n" + current;
      return out;
    }
    // The reply below takes round_limit and objective from the created goal, not from the
    // arguments passed here.
    base::Result<agent::Goal> goal = goals->Create(arg, 0);
    if (!goal) {
      out.reply = "设定失败：" + goal.error().Message() +
                  "\n（已有活动 goal 时先让模型 update_goal complete，或用 /goal 查看）";
    } else {
      out.reply = fmt::format(
          "goal 已设定并进入自动推进（round_limit={}）：\n目标：{}\n\n模型会在每轮结束后自动续跑，直至完成/阻塞/达到轮次上限。",
          goal->round_limit, goal->objective);
    }
    return out;
  }
  if (word == "/init") {
    out.prompt = kInitPrompt;
    return out;
  }
  if (word == "/plan") {
    // A bare /plan means on, also when the mode is on already; it is not a toggle. A word that
    // ParseYesNo does not know leaves parsed empty and gives the usage error, with the mode
    // unchanged.
    std::optional<bool> parsed = arg.empty() ? true : config::ParseYesNo(arg);
    if (!parsed) return base::Errf("用法: /plan [on|off]（缺省开启；再次 /plan off 退出）");
    bool on = *parsed;
    session.Root()->SetPlanMode(on);
    out.handled = true;
    out.reply = on ? "计划模式已开启：模型将先呈计划（exit_plan_mode），批准后再实施。" : "计划模式已退出。";
    return out;
  }
  if (word == "/skill") {
    if (arg.empty()) return base::Errf("用法: /skill <一句话用途描述>（将在工作区创建技能并自动生效）");
    out.prompt = SkillPrompt(arg);
    return out;
  }
  if (word == "/plugin") {
    if (arg.empty()) return base::Errf("用法: /plugin <名称>（官方下载服务器校验后自动安装，名称可省略 vyx- 前缀）");
    out.handled = true;
    // Runs within this call, so the reply waits for the probe and the download.
    base::Result<std::string> message = InstallPlugin(ctx, arg);
    out.reply = message ? *message : "插件安装失败：" + message.error().Message();
    return out;
  }
  if (word == "/compact") {
    out.handled = true;
    base::Result<int> n = CompactInPlace(ctx, session);
    out.reply = n ? fmt::format("上下文已压缩：{} 条历史消息 → 摘要（后续回合以摘要为基底继续）。", *n)
                  : "压缩失败：" + n.error().Message();
    return out;
  }
  return base::Errf("未知指令 {}", word);
}

// Compacts the conversation's own history through its root agent and returns how many messages
// went into it. HandleCompact, in contrast, only reads a session.
base::Result<int> Server::CompactInPlace(const base::Context& ctx, Session& session) {
  const std::shared_ptr<agent::Agent>& root = session.Root();
  if (root->Model().empty()) return base::Errf("会话尚无模型（先发一条消息或指定 model）");
  std::vector<llm::Message> history = root->History();
  int count = int(history.size());
  // A leading system message is not counted: 9 messages with one in front give 8, and a history of
  // only that message gives 0 and is refused. The count is taken before Compact runs, so it
  // describes the history that went in.
  if (!history.empty() && history.front().role == "system") --count;
  if (count <= 0) return base::Errf("会话尚无可压缩的历史");
  base::Result<std::string> compacted = root->Compact(ctx);
  if (!compacted) return base::Err(compacted.error());
  return count;
}

// Goes from probe to name resolution to download, and stops at the first step that fails. The
// message returned lists what Download reports as installed.
base::Result<std::string> Server::InstallPlugin(const base::Context& ctx, const std::string& name) {
  base::Result<std::optional<plugin::PluginRelease>> probed = [&] {
    // The 30 seconds cover the probe alone. The download below runs under the caller's ctx, so a
    // long transfer is not cut off by this limit.
    auto [probe_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
    auto r = plugin::ProbePlugins(probe_ctx);
    cancel();
    return r;
  }();
  if (!probed) return base::Err(base::Error::Wrapped("探测下载服务器", probed.error()));
  // Two levels: a failed probe is the error above, while a probe that succeeded with an empty
  // optional means there is no release to install.
  if (!*probed) return base::Errf("下载服务器上没有当前平台的插件产物");
  // Refers into probed, which must therefore stay alive until the download and the final message
  // are done.
  const plugin::PluginRelease& release = **probed;
  base::Result<std::vector<std::string>> files = release.Resolve(name);
  if (!files) return base::Err(base::Error::Wrapped(fmt::format("下载服务器（版本 {}）", release.version), files.error()));
  VYX_ASSIGN_OR_RETURN(std::vector<std::string> installed, release.Download(ctx, *files));
  return fmt::format("已安装: {}（版本 {}）\n重启 vyxh server 后接入，可用 vyxh plugins 体检连接状态。",
                     base::Join(installed, "、"), release.version);
}

// Summarizes either a stored conversation or the input text and returns the result without storing
// it in a session. When both are given, previous_response_id wins and input is ignored.
void Server::HandleCompact(const http::ServerRequest& r, http::ServerResponse& w) {
  CompactRequest request;
  if (!DecodeJSON(w, r, &request, kTurnBodyLimit)) return;
  if (request.model.empty()) {
    WriteError(w, 400, "invalid_request", "model is required for compaction", "model");
    return;
  }
  std::string transcript;
  if (!request.previous_response_id.empty()) {
    auto parsed = ParseRespID(request.previous_response_id);
    if (!parsed) {
      WriteError(w, 400, "invalid_request", "malformed previous_response_id", "previous_response_id");
      return;
    }
    base::Result<std::shared_ptr<Session>> s = GetSession(parsed->first);
    if (!s) {
      WriteJSONError(w, s.error());
      return;
    }
    // Checked before the transcript is built, so a session with lost history is refused rather
    // than summarized in part.
    if (std::string missing = (*s)->MissingHistory(); !missing.empty()) {
      WriteError(w, 500, "server_error", "load session: " + missing);
      return;
    }
    transcript = agent::BuildTranscript((*s)->Root()->History()).first;
  } else if (request.input.empty()) {
    WriteError(w, 400, "invalid_request", "either previous_response_id or input is required for compaction");
    return;
  } else {
    transcript = request.input;
  }
  ClientFactory factory;
  {
    // The factory is copied under the lock and called after it is released, so building a client
    // does not hold mu_.
    base::MutexLock lock(mu_);
    factory = client_factory_;
  }
  base::Result<std::shared_ptr<llm::Client>> client = factory();
  if (!client) {
    WriteError(w, 500, "server_error", "build client: " + client.error().Message());
    return;
  }
  // Usage is the difference between the two snapshots, so they must enclose the model call
  // closely.
  llm::StatsSnapshot before = (*client)->Stats();
  base::Result<std::string> summary = agent::SummarizeTranscript(r.ctx, **client, transcript);
  llm::StatsSnapshot after = (*client)->Stats();
  if (!summary) {
    WriteError(w, 500, "model_error", "compaction model call failed: " + summary.error().Message());
    return;
  }
  // The summary goes out twice: as readable text in the user message, and with its time in this
  // payload, which the compaction item carries as Base64 of the JSON.
  base::OrderedJson payload;
  payload["compactAt"] = base::Rfc3339UtcSeconds(std::chrono::system_clock::now());
  payload["summary"] = *summary;
  CompactResource res;
  res.id = "cmp_" + NewSID();
  ors::Item message;
  message.type = "message";
  // The item ids are fixed, so they tell items apart only within one response.
  message.id = "it_1";
  message.status = "completed";
  message.role = "user";
  message.content = {ors::ContentPart{"input_text", *summary, "", "", ""}};
  ors::Item compaction;
  compaction.type = "compaction";
  compaction.id = "it_2";
  compaction.status = "completed";
  compaction.encrypted_content = base::Base64Encode(base::WriteJson(payload));
  res.output = {message, compaction};
  res.created_at = NowUnix();
  res.usage = TurnUsage(before, after);
  WriteJSON(w, 200, ToJson(res));
}

}  // namespace vyx::server
