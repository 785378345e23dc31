#include "vyx-harness/weixin/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/flag.h"
#include "base/file_lock.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/agent/harness.h"
#include "vyx-harness/app/console.h"
#include "vyx-harness/app/interrupt.h"
#include "vyx-harness/config/file.h"
#include "vyx-harness/config/policy.h"
#include "vyx-harness/tools/hidden_paths.h"
#include "vyx-harness/weixin/routing.h"
#include "vyx-harness/term/tty.h"

namespace vyx::weixin {
namespace {

constexpr std::string_view kConnectUsage = "用法: vyxh connect weixin [-prompt 提示词] [-workspace 目录]";
constexpr std::string_view kDefaultPolicy = "write-workspace|read-workspace";
constexpr std::string_view kDaemonWords = "connect weixin --daemon";
constexpr std::string_view kUnreadable = "⚠️ 你发来的一条消息无法读取(内容过长或格式有误),没有处理,请换种方式重新发送";
// The channel's default workspace, made for it alone in the settings home.
constexpr std::string_view kOwnWorkspace = "weixin/ws";
constexpr int kStopProbes = 100;
constexpr auto kProbeGap = std::chrono::milliseconds(100);
// How long the serving lock is tried: a launcher's look holds it for a moment.
constexpr auto kServingPatience = std::chrono::seconds(2);
// How long the launcher watches the new daemon before it reports success.
constexpr auto kStartCheck = std::chrono::milliseconds(1000);
// Looks at the command line of a process that is between the two halves of its exec.
constexpr int kExecLooks = 100;
constexpr auto kExecLookGap = std::chrono::milliseconds(10);

[[noreturn]] void ExitStatus(int status, std::string_view text) {
  app::ErrOut(text);
  std::fflush(stdout);
  std::_Exit(status);
}

// The settings file in use as a refused sender is told it: beneath the home folder as "~/...", so
// that the local user's name stays out of a message to someone the owner has not allowed.
std::string SettingsPathForSenders() {
  std::string path = config::Path();
  std::string home = base::HomeDir();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.size() > 1 && base::HasPrefix(path, home + "/")) return "~" + path.substr(home.size());
  return path;
}

// The process id written in a file (a pid file, the serving lock), or 0.
pid_t PidIn(const std::string& path) {
  auto data = base::ReadFile(path, 4096);
  if (!data) return 0;
  std::string text = base::TrimSpace(*data);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > INT32_MAX) return 0;
  return static_cast<pid_t>(n);
}

base::Error Wrapped(std::string_view prefix, const base::Error& cause) {
  return base::Error::WithCause(std::string(prefix) + cause.Message(), cause);
}

// Alive and not a zombie: a daemon that ended but was not reaped yet counts as stopped.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return true;
  size_t close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

bool IsDaemonCommand(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/cmdline", pid);
  auto cmdline = base::ReadFile(path, 1 << 20);
  // A process in the middle of its exec (a daemon just started) shows an empty command line for a
  // moment: look again before judging it.
  for (int i = 0; i < kExecLooks && cmdline && cmdline->empty(); ++i) {
    std::this_thread::sleep_for(kExecLookGap);
    cmdline = base::ReadFile(path, 1 << 20);
  }
  if (!cmdline) return false;
  std::vector<std::string> words = base::Split(*cmdline, std::string_view("\0", 1));
  return (" " + base::Join(words, " ") + " ").find(" " + std::string(kDaemonWords) + " ") != std::string::npos;
}

base::Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Err(base::Error("cannot find executable path"));
  return std::string(buf, static_cast<size_t>(n));
}

// Tells that a daemon serves, when one does.
bool SaidAlreadyRunning() {
  pid_t pid = WeixinDaemonPID();
  if (pid == 0) return false;
  app::Out(fmt::format("微信 agent 已在运行(pid {}),如需重启请先 vyxh disconnect weixin\n", pid));
  return true;
}

void RunLauncher(const base::Context& ctx, const std::string& prompt, const std::string& workspace, bool fresh) {
  if (SaidAlreadyRunning()) return;
  // A daemon whose pid file is gone still serves: told before a login, not by a daemon that fails.
  // One that another launcher started a moment ago has its pid file by now.
  if (auto serving = ClaimServing(); !serving) {
    if (SaidAlreadyRunning()) return;
    app::Fatal(serving.error());
  }
  State state = LoadState();
  bool need_login = state.bot_token.empty();
  if (!state.bot_token.empty() && !fresh && AskReuse(ctx) == "new") fresh = true;
  if (fresh) {
    if (auto st = SaveState(State{}); !st) app::Fatal(Wrapped("清空登录态: ", st.error()));
    need_login = true;
  }
  if (need_login) {
    if (auto st = LoginInteractive(ctx); !st) app::Fatal(st.error());
  }
  auto exe = ExecutablePath();
  if (!exe) app::Fatal(Wrapped("定位可执行文件: ", exe.error()));
  const std::string log = LogFile();
  {
    base::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) app::Fatal(Wrapped("打开日志文件: ", base::PathError("open", log, errno)));
  }
  std::vector<std::string> argv = {*exe, "connect", "weixin", "--daemon"};
  if (!prompt.empty()) argv.insert(argv.end(), {"-prompt", prompt});
  if (!workspace.empty()) argv.insert(argv.end(), {"-workspace", workspace});

  // Launchers claim the pid file one at a time, each until its daemon has passed the start check:
  // a second one never reads the file between its claim and its pid, nor the pid of a daemon
  // that has not become one yet.
  auto turn = TakeLauncherTurn();
  if (!turn) app::Fatal(Wrapped("另一实例正在启动或已在运行(如需重启请先 vyxh disconnect weixin): ", turn.error()));
  // The launcher whose turn came before may have started one meanwhile.
  if (SaidAlreadyRunning()) return;
  auto pid_file = ClaimPidFile(PidFile());
  if (!pid_file) {
    app::Fatal(Wrapped("另一实例正在启动或已在运行(如需重启请先 vyxh disconnect weixin): ", pid_file.error()));
  }
  base::ProcessOptions opts;
  opts.argv = argv;
  opts.new_session = true;
  opts.stdout_mode = opts.stderr_mode = base::ProcessOptions::Output::kFile;
  opts.stdout_file = opts.stderr_file = log;
  auto child = base::Process::Start(std::move(opts));
  if (!child) {
    pid_file->Reset();
    RemoveDaemonFiles();
    app::Fatal(Wrapped("启动守护进程: ", child.error()));
  }
  pid_t pid = (*child)->Pid();
  std::string text = std::to_string(pid);
  if (::write(pid_file->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    app::Fatal(Wrapped("写 pid 文件: ", base::PathError("write", PidFile(), errno)));
  }
  pid_file->Reset();
  // A daemon that fails at once (no model, a bad settings file) is no success.
  if ((*child)->WaitFor(kStartCheck)) {
    RemoveDaemonFiles();
    app::Fatal(fmt::format("守护进程启动后立即退出,原因见日志 {}", log));
  }
  std::string out = fmt::format("🚀 微信 agent 守护进程已启动(pid {})\n", pid);
  if (fresh) out += "   模式: 新建 ClawBot(旧登录态已丢弃)\n";
  out += fmt::format("   日志: {}(扫码链接/运行过程见此)\n   停止: vyxh disconnect weixin\n", log);
  app::Out(out);
}

}  // namespace

std::string PidFile() { return base::JoinPath(config::Home(), "weixin.pid"); }
std::string ServingLock() { return base::JoinPath(config::Home(), "weixin.lock"); }
std::string LogFile() { return base::JoinPath(config::Home(), "weixin.log"); }

std::string MaskToken(const std::string& token) {
  if (token.size() <= 8) return "***";
  return token.substr(0, 4) + "…" + token.substr(token.size() - 4);
}

pid_t WeixinDaemonPID() {
  if (pid_t pid = PidIn(PidFile()); pid != 0 && Alive(pid) && IsDaemonCommand(pid)) return pid;
  // Without its pid file (removed, or a daemon started by hand) a daemon is found by the serving
  // lock it holds, in which it wrote its pid.
  pid_t pid = PidIn(ServingLock());
  if (pid == 0 || !Alive(pid) || !IsDaemonCommand(pid)) return 0;
  // Held, or the pid is a stale one's: a look takes the lock for a moment only.
  auto free = base::LockFile(ServingLock(), false);
  if (free || !free.error().Is(base::ErrorKind::kAlreadyExists)) return 0;
  return pid;
}

base::Result<base::UniqueFd> TakeLauncherTurn() { return base::LockFile(PidFile() + ".lock", true); }

base::Result<base::UniqueFd> ClaimServing() {
  VYX_RETURN_IF_ERROR(base::MkdirAll(config::Home(), 0700));
  const auto until = std::chrono::steady_clock::now() + kServingPatience;
  auto lock = base::LockFile(ServingLock(), false);
  while (!lock && lock.error().Is(base::ErrorKind::kAlreadyExists) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock = base::LockFile(ServingLock(), false);
  }
  if (!lock && lock.error().Is(base::ErrorKind::kAlreadyExists)) {
    return base::Errf("另一个微信 agent 正在使用设置目录 {},同一设置目录只能运行一个(如需重启请先 vyxh disconnect weixin)",
                      config::Home());
  }
  return lock;
}

base::Result<base::UniqueFd> ClaimPidFile(const std::string& path) {
  auto create = [&]() -> base::Result<base::UniqueFd> {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Err(base::PathError("open", path, errno));
    return base::UniqueFd(fd);
  };
  auto fd = create();
  if (fd || !fd.error().Is(base::ErrorKind::kAlreadyExists)) return fd;
  if (WeixinDaemonPID() != 0) return base::Err(base::Error("already running"));
  ::unlink(path.c_str());
  return create();
}

void RemoveDaemonFiles() { ::unlink(PidFile().c_str()); }

std::string AskReuse(const base::Context& ctx) {
  if (!term::IsTTY(0) || !term::IsTTY(1)) return "reuse";
  app::Out("检测到之前的微信 ClawBot 登录态(守护进程可能意外退出了)。\n回车继续使用之前的 ClawBot,输入 n 新建一个: ");
  auto line = app::Stdin().ReadLine(ctx);
  if (!line) return "reuse";
  std::vector<std::string> words = base::Split(base::TrimSpace(*line), " ");
  std::string first = base::ToLowerAscii(base::TrimSpace(words.empty() ? "" : words.front()));
  return first == "n" || first == "new" ? "new" : "reuse";
}

bool TryGetUpdates(const base::Context& ctx, const Client& bot, const State& state) {
  auto r = bot.GetUpdates(ctx, state.get_updates_buf, CurrentTuning().reuse_probe);
  if (r) return true;
  const APIError* api = AsAPIError(r.error());
  return api == nullptr || !(api->IsStaleToken() || api->http == 401);
}

base::Status MessageLoop(const base::Context& ctx, const std::shared_ptr<Client>& bot, State state,
                         std::shared_ptr<llm::Client> model, const std::string& system_prompt,
                         const std::string& workspace, const config::Settings& channel,
                         const std::vector<std::string>& allow) {
  const Tuning tune = CurrentTuning();
  // The senders' tasks end with this context also when the loop ends on a failed re-login.
  auto [loop_ctx, end_loop] = base::WithCancel(ctx);
  agent::Options opts;
  opts.workspace = workspace;
  opts.own_workspace = base::JoinPath(config::Home(), kOwnWorkspace);
  opts.client = std::move(model);
  opts.settings = std::make_shared<config::Settings>(channel);
  opts.system_prompt = system_prompt;
  AgentPool pool(std::move(opts), bot, loop_ctx);
  SenderGate gate(allow);
  auto ledger = std::make_shared<Ledger>(std::move(state));
  UserMux mux(loop_ctx, bot, &pool, workspace, ledger);
  pool.SetMux(&mux);
  // No agent's turn or background job outlives the channel.
  base::ScopeExit end([&, end_loop = end_loop] {
    end_loop();
    pool.StopAll();
    mux.Wait();
    pool.CloseAll();
  });

  // What the last run promised and may not have sent goes out again, under its own client id.
  mux.ResendUnsent();

  while (!ctx.IsDone()) {
    auto reply = bot->GetUpdates(ctx, ledger->Cursor(), tune.poll);
    if (!reply) {
      if (ctx.IsDone()) break;
      const APIError* api = AsAPIError(reply.error());
      if (api != nullptr && api->IsStaleToken()) {
        app::Out("⚠️ token 已失效,需要重新扫码登录…\n");
        // The login works on a copy; the daemon's client takes the new pair only when it succeeds.
        Client login(bot->Current());
        auto result = LoginWithQRCode(login, ctx, {}, LoginIO{app::Out, nullptr});
        if (result && result->bot_token.empty()) {
          result = base::Err(base::Error("服务端提示此端已连接过,但本地没有可复用的 token,请重新运行"));
        }
        Endpoint next;
        if (result) {
          next = Endpoint{result->bot_token, result->base_url.empty() ? login.BaseURL() : result->base_url};
          if (auto st = CheckTokenURL(next.base_url); !st) result = base::Err(st.error());
        }
        if (!result) return base::Err(Wrapped("重新登录失败: ", result.error()));
        bot->SetEndpoint(next);
        ledger->Relogin(next);
        continue;
      }
      Log(fmt::format("getupdates 失败: {},5 秒后重试\n", reply.error().Message()));
      (void)base::SleepFor(ctx, tune.retry_pause);
      continue;
    }
    Page page = ReadPage(*reply);
    reply->body.clear();
    reply->body.shrink_to_fit();
    if (!page.whole) {
      Log(fmt::format("⚠️ getupdates 应答不完整(超过 {} MB 或中途断开),只处理读到的 {} 条消息{}\n",
                      kMaxReplyBytes >> 20, page.msgs.size(), page.cursor.empty() ? ",5 秒后重试" : ""));
      // Without a cursor the same page would come again: nothing of it is taken.
      if (page.cursor.empty()) {
        (void)base::SleepFor(ctx, tune.retry_pause);
        continue;
      }
    }
    // The saved cursor passes this poll's messages only once each is answered or its sender told.
    uint64_t poll = ledger->Open(page.cursor);
    for (Inbound& in : page.msgs) {
      if (in.msg && !in.msg->is_object()) continue;
      auto ticket = ledger->Take(poll, in.key);
      if (!ticket) {
        Log(fmt::format("🔁 消息 {} 已经收到过,不再处理\n", in.key));
        continue;
      }
      if (!in.msg) {
        // One message that cannot be read costs itself alone: skipped, its sender told.
        Log(fmt::format("⚠️ 消息 {} 无法读取,已跳过: {}\n", in.key, in.fault));
        if (in.from.empty() || in.context_token.empty() || !gate.Ok(in.from)) {
          ledger->Finish({*ticket});
          continue;
        }
        Outgoing out = Message(in.from, in.context_token, kUnreadable, "");
        mux.courier().Deliver(ledger->Promise({*ticket}, out), out);
        continue;
      }
      const base::Json& msg = *in.msg;
      auto piece = ExtractPiece(msg);
      if (!piece) {
        ledger->Finish({*ticket});
        continue;
      }
      piece->ticket = *ticket;
      if (gate.Ok(piece->from_id)) {
        mux.Push(std::move(*piece));
        continue;
      }
      ledger->Finish({*ticket});
      Log(fmt::format("⛔️ 拒绝未授权发送者 {} 的消息\n", piece->from_id));
      // On the courier: a slow service holds up no other sender.
      if (gate.NoticeDue(piece->from_id)) {
        mux.courier().Notify(Message(piece->from_id, piece->context_token,
                                     "⛔️ 未授权。请机主在 " + SettingsPathForSenders() +
                                         " 的 weixin.allow_senders 中添加: \"" + piece->from_id + "\""));
      }
    }
    ledger->Close(poll);
  }
  return base::Ok();
}

base::Status Run(const base::Context& ctx, const std::string& system_prompt, const std::string& workspace) {
  VYX_ASSIGN_OR_RETURN(base::UniqueFd serving, ClaimServing());
  // Where `disconnect weixin` finds this daemon when its pid file is gone.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(serving.get(), 0) != 0 || ::pwrite(serving.get(), pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    Log(fmt::format("⚠️ 写入 {} 失败: {}\n", ServingLock(), std::strerror(errno)));
  }
  // A kill in the middle of a write of the state file leaves its temporary behind; as its one
  // writer now, the daemon takes away what earlier runs left, so kills do not pile them up.
  base::RemoveStaleTemporaries(config::Home(), [](std::string_view target) { return target == kStateFileName; });
  auto conn = config::Load();
  if (!conn) return base::Err(Wrapped("加载模型配置失败: ", conn.error()));
  std::shared_ptr<llm::Client> model = llm::NewFromEffective(*conn);
  Log(fmt::format("🤖 模型: {} ({})\n", conn->model, conn->base_url));

  auto settings = config::LoadFileForUpdate();
  if (!settings) return base::Err(Wrapped("加载配置失败: ", settings.error()));
  config::Weixin section = settings->weixin.value_or(config::Weixin{});

  const std::string own = base::JoinPath(config::Home(), kOwnWorkspace);
  std::string ws = workspace.empty() ? own : workspace;
  // Refused before the channel serves anyone, not at each sender's first message.
  VYX_RETURN_IF_ERROR(tools::CheckWorkspace(ws, own));
  if (auto st = base::MkdirAll(ws, 0700); !st) return base::Err(Wrapped("创建微信渠道工作区失败: ", st.error()));
  Log(fmt::format("🛠  agent 工作区: {}\n", ws));

  config::Settings channel = *settings;
  std::string policy = base::TrimSpace(section.policy);
  channel.policy = config::NormalizePolicy(policy.empty() ? kDefaultPolicy : policy);
  channel.auto_approve = false;
  Log(fmt::format("🛡  渠道策略: {}\n", channel.policy));
  if (section.allow_senders.empty()) {
    app::Out("⚠️  未配置白名单(settings.json 的 weixin.allow_senders):将拒绝所有消息\n");
  } else {
    app::Out(fmt::format("👥 发送者白名单: {} 个微信用户\n", section.allow_senders.size()));
  }

  auto bot = std::make_shared<Client>(Endpoint{"", DefaultBaseURL()});
  State state = LoadState();
  if (!state.bot_token.empty() && !state.base_url.empty()) {
    bot->SetEndpoint(Endpoint{state.bot_token, state.base_url});
    app::Out(fmt::format("检测到已保存的登录态(bot={}),尝试复用…\n", MaskToken(state.bot_token)));
  }
  bool usable = !bot->Current().token.empty() && TryGetUpdates(ctx, *bot, state);
  if (!usable) {
    if (auto st = LoginInteractive(ctx); !st) return st;
    state = LoadState();
    Endpoint ep = bot->Current();
    ep.token = state.bot_token;
    if (!state.base_url.empty()) ep.base_url = state.base_url;
    bot->SetEndpoint(ep);
  }
  if (auto st = bot->NotifyLifecycle(ctx, "ilink/bot/msg/notifystart"); !st) {
    Log(fmt::format("notifystart 发送失败(忽略): {}\n", st.error().Message()));
  }
  base::ScopeExit stop_notice([&] {
    auto [stop_ctx, cancel] = base::WithTimeout(base::Context::Background(), CurrentTuning().stop_notice);
    (void)bot->NotifyLifecycle(stop_ctx, "ilink/bot/msg/notifystop");
    cancel();
  });
  app::Out("🤖 Bot 已上线,开始监听微信消息(Ctrl+C 退出)…\n");
  return MessageLoop(ctx, bot, state, model, system_prompt, ws, channel, section.allow_senders);
}

void Connect(const std::vector<std::string>& args) {
  std::vector<std::string> flag_words;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-prompt" || a == "-workspace" || a == "--prompt" || a == "--workspace") {
      if (i + 1 >= args.size()) ExitStatus(2, fmt::format("{} 需要一个值\n", a));
      flag_words.push_back(a);
      flag_words.push_back(args[++i]);
    } else if (a.size() > 1 && a[0] == '-') {
      flag_words.push_back(a);
    } else {
      positional.push_back(a);
    }
  }
  base::FlagSet flags("connect");
  std::string* prompt = flags.String("prompt", "", "自定义系统提示词");
  std::string* workspace = flags.String("workspace", "", "agent 工作区(默认 ~/.vyx/weixin/ws)");
  bool* daemon = flags.Bool("daemon", false, "内部:守护进程前台直跑");
  bool* fresh = flags.Bool("fresh", false, "内部:丢弃旧登录态,新建 ClawBot");
  std::vector<std::string> words = flag_words;
  words.insert(words.end(), positional.begin(), positional.end());
  flags.ParseOrExit(words);
  if (flags.Args().empty() || flags.Args().front() != "weixin") ExitStatus(2, std::string(kConnectUsage) + "\n");

  auto watch = app::InterruptWatch::Start({SIGINT, SIGTERM});
  base::Context ctx = watch->Context();
  if (*daemon) {
    if (auto st = Run(ctx, *prompt, *workspace); !st) app::Fatal(st.error());
    app::Out("已断开微信 ClawBot 连接\n");
    watch->Stop();
    return;
  }
  RunLauncher(ctx, *prompt, *workspace, *fresh);
  watch->Stop();
}

void Disconnect(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != "weixin") ExitStatus(2, "用法: vyxh disconnect weixin\n");
  pid_t pid = WeixinDaemonPID();
  if (pid == 0) {
    app::Out("微信 agent 未在运行\n");
    return;
  }
  if (::kill(pid, SIGTERM) != 0) {
    app::Out(fmt::format("找不到进程 {},清理 pid 文件\n", pid));
    RemoveDaemonFiles();
    return;
  }
  for (int i = 0; i < kStopProbes; ++i) {
    std::this_thread::sleep_for(kProbeGap);
    if (!Alive(pid)) {
      app::Out(fmt::format("🛑 微信 agent(pid {})已停止\n", pid));
      RemoveDaemonFiles();
      return;
    }
  }
  ::kill(pid, SIGKILL);
  RemoveDaemonFiles();
  app::Out(fmt::format("已强制停止微信 agent(pid {})\n", pid));
}

}  // namespace vyx::weixin
