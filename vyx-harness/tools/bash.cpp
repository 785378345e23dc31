#include "vyx-harness/tools/bash.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/child_env.h"
#include "base/event.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/sandbox_refusal.h"
#include "base/text.h"
#include "base/user_git_config.h"
#include "base/utf8.h"
#include "vyx-harness/tools/args.h"
#include "vyx-harness/tools/hidden_paths.h"

namespace vyx::tools {

namespace {

using std::chrono::milliseconds;

constexpr size_t kTailBytes = 65536;
constexpr milliseconds kDefaultTimeout{120'000};
constexpr milliseconds kMaxTimeout{600'000};
constexpr auto kGrace = std::chrono::seconds(5);     // SIGINT to SIGKILL; waiting for output after exit
constexpr auto kHandOver = std::chrono::seconds(2);  // promotion: output handed to the job

struct BashArgs {
  std::string command;
  std::string description;
  int64_t timeout_ms = 0;
  std::string workdir;
  bool run_in_background = false;
  std::string sandbox_permissions;
  std::string justification;
};

base::Status FromJson(const base::Json& json, BashArgs* a) {
  VYX_RETURN_IF_ERROR(ReadField(json, "command", &a->command));
  VYX_RETURN_IF_ERROR(ReadField(json, "description", &a->description));
  VYX_RETURN_IF_ERROR(ReadField(json, "timeoutMs", &a->timeout_ms));
  VYX_RETURN_IF_ERROR(ReadField(json, "workdir", &a->workdir));
  VYX_RETURN_IF_ERROR(ReadField(json, "run_in_background", &a->run_in_background));
  VYX_RETURN_IF_ERROR(ReadField(json, "sandbox_permissions", &a->sandbox_permissions));
  VYX_RETURN_IF_ERROR(ReadField(json, "justification", &a->justification));
  return base::Ok();
}

// How one process ended.
struct RunEnd {
  std::optional<base::Error> start_error;  // it never started
  base::ExitStatus status;
  bool output_held = false;  // exited, but a descendant kept the output open past the grace

  int Code() const { return start_error ? -1 : status.code; }
  bool Failed() const { return start_error || !status.Success() || output_held; }
  bool IsExitStatus() const { return !start_error && !status.Success(); }
  // The process's error: "exit status N", "signal: killed", the start error, or the held output.
  base::Status AsStatus() const {
    if (start_error) return base::Err(*start_error);
    if (status.signal != 0) {
      std::string name = base::ToLowerAscii(::strsignal(status.signal));
      return base::Errf("signal: {}", name);
    }
    if (status.code != 0) return base::Errf("exit status {}", status.code);
    if (output_held) {
      return base::Errf("exec: wait delay expired before output was complete (a background process keeps it open)");
    }
    return base::Ok();
  }
};

using WriteFunc = std::function<void(std::string_view chunk)>;

// Runs a started-to-be process to its end: output goes to write as it arrives (one pipe for both
// streams), and when ctx ends the group gets SIGINT, then SIGKILL once the process and its output
// are done or 5 s have passed. Blocks until the process has exited and its output is drained.
RunEnd RunProcess(const base::Context& ctx, base::ProcessOptions options, const WriteFunc& write) {
  RunEnd end;
  auto started = base::Process::Start(std::move(options));
  if (!started) {
    end.start_error = started.error();
    return end;
  }
  std::shared_ptr<base::Process> proc = std::move(*started);

  int abort_fd = ::eventfd(0, EFD_CLOEXEC);
  base::Event eof;
  std::thread reader([&] {
    std::string chunk(32 * 1024, '\0');
    pollfd fds[2] = {{proc->StdoutFd(), POLLIN, 0}, {abort_fd, POLLIN, 0}};
    while (true) {
      int r = ::poll(fds, abort_fd >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (abort_fd >= 0 && fds[1].revents != 0)) break;
      ssize_t n = ::read(proc->StdoutFd(), chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      write(std::string_view(chunk.data(), static_cast<size_t>(n)));
    }
    eof.Set();
  });

  // Shared with the cancellation callback: a context may still be running it after the
  // registration below is gone, so it must not refer to this frame.
  struct Stop {
    base::Mutex mu;
    base::CondVar cv;
    bool cancelled VYX_GUARDED_BY(mu) = false;  // the context ended while the process ran
    bool finished VYX_GUARDED_BY(mu) = false;  // exited and output drained
  };
  auto stop = std::make_shared<Stop>();
  std::thread killer([&] {
    base::MutexLock lock(stop->mu);
    stop->cv.Wait(stop->mu, [&]() VYX_REQUIRES(stop->mu) { return stop->cancelled || stop->finished; });
    if (!stop->cancelled) return;
    stop->cv.WaitFor(stop->mu, kGrace, [&]() VYX_REQUIRES(stop->mu) { return stop->finished; });
    // Whatever of the group is left (ignoring SIGINT, as background members of a shell do) goes.
    proc->Signal(SIGKILL);
  });
  {
    auto registration = ctx.OnDone([stop, proc] {
      {
        base::MutexLock lock(stop->mu);
        if (stop->finished) return;
        stop->cancelled = true;
      }
      proc->Signal(SIGINT);
      stop->cv.NotifyAll();
    });
    end.status = proc->Wait();
    // What the command left running ends with it, also what left its session: adopted by this
    // process (a child subreaper) once the command is gone.
    base::EndAdoptedProcesses();
    if (!eof.WaitFor(kGrace)) {
      end.output_held = true;
      uint64_t one = 1;
      if (abort_fd >= 0) {
        ssize_t ignored = ::write(abort_fd, &one, sizeof one);
        (void)ignored;
      }
    }
    reader.join();
    {
      base::MutexLock lock(stop->mu);
      stop->finished = true;
    }
    stop->cv.NotifyAll();
  }
  killer.join();
  if (abort_fd >= 0) ::close(abort_fd);
  return end;
}

std::string Tail(std::string_view text) {
  return std::string(text.size() > kTailBytes ? text.substr(text.size() - kTailBytes) : text);
}

std::string ExitMarker(const RunEnd& end) { return fmt::format("\n[exit code: {}]\n", end.Code()); }

const std::string& ShellPath() {
  // Looked up once; when bash is missing the start error names it.
  static const std::string path = [] {
    auto found = base::LookPath("bash");
    return found ? *found : std::string("bash");
  }();
  return path;
}

// Whether commands run under the sandbox: either policy switch confines them, so that
// read-workspace means for bash what it means for the file tools.
bool Confined(const PolicyLimits& limits) { return limits.observe || limits.read_limit; }

// The programs and flags that watch files through inotify, which a confined command is refused
// (as on a kernel without it): Node's --watch swallows the refusal and never restarts.
bool Watches(std::string_view command) {
  for (const std::string& word : base::Fields(command)) {
    const std::string name = base::BaseName(word);
    if (word == "--watch" || word.starts_with("--watch=") || word.starts_with("--watch-path") || name == "nodemon" ||
        name == "inotifywait" || name == "watchexec" || name == "entr") {
      return true;
    }
  }
  return false;
}

// Whether an escalation request gets an answer that is somebody's decision (a person's, or the
// automatic approval), rather than a refusal because nobody can be asked.
bool CanPrompt(const std::shared_ptr<Host>& host) { return host && !host->RefusesUnasked(); }

// The policy that confines a command: "write-workspace", "read-workspace" or both joined by "|".
std::string PolicyWord(const PolicyLimits& limits) {
  std::string mode = limits.observe ? "write-workspace" : "";
  if (limits.read_limit) mode += mode.empty() ? "read-workspace" : "|read-workspace";
  return mode;
}

class BashTool : public std::enable_shared_from_this<BashTool> {
 public:
  explicit BashTool(BashDeps deps) : deps_(std::move(deps)) {
    if (!deps_.artifacts && !deps_.artifacts_dir.empty()) deps_.artifacts = Artifacts::Open(deps_.artifacts_dir);
    if (deps_.sandbox == nullptr) deps_.sandbox = base::SystemSandbox();
    auto abs = base::AbsPath(deps_.workspace);
    if (abs) deps_.workspace = *abs;
    char* real = ::realpath(deps_.workspace.c_str(), nullptr);
    workspace_real_ = real ? std::string(real) : deps_.workspace;
    ::free(real);
    if (!deps_.workspace_dir) deps_.workspace_dir = std::make_shared<base::OpenedDir>(deps_.workspace);
  }

  base::Result<Result> Handle(const base::Context& ctx, std::string_view arguments);

 private:
  struct ForeState;
  struct Outcome {
    enum Kind { kCompleted, kPromoted, kTimedOut } kind = kCompleted;
    std::string text;  // the output, or the promotion text
    RunEnd end;
  };

  PolicyLimits Limits() const { return deps_.policy ? deps_.policy->Limits() : PolicyLimits{}; }
  // The part of an absolute folder below the workspace ("" for the workspace itself), by either of
  // its paths, or nothing for a folder outside.
  std::optional<std::string> WithinWorkspace(const std::string& dir) const {
    std::string clean = base::CleanPath(dir);
    for (const std::string* ws : {&deps_.workspace, &workspace_real_}) {
      if (clean == *ws) return std::string();
      if (base::PathWithin(clean, *ws)) return clean.substr(ws->size() + (ws->back() == '/' ? 0 : 1));
    }
    return std::nullopt;
  }
  std::shared_ptr<Host> CurrentHost() const { return deps_.host ? deps_.host() : nullptr; }

  base::Result<BashArgs> ParseArgs(std::string_view arguments) const;
  base::Result<bool> AuthorizeEscalation(const base::Context& ctx, const BashArgs& a);
  base::ProcessOptions Build(bool escalated, const BashArgs& a, std::optional<base::Error>* confine_error) const;
  // What a command runs under (workspace_fd: the workspace as opened at start).
  base::SandboxRules Rules(bool escalated, int workspace_fd) const;
  RunEnd Run(const base::Context& ctx, bool escalated, const BashArgs& a, const WriteFunc& write) const;
  base::Result<Result> RunBackground(const BashArgs& a, bool escalated);
  base::Result<Result> RunForeground(const base::Context& ctx, const BashArgs& a, bool escalated);
  Outcome RunOnce(const std::shared_ptr<ForeState>& st, bool escalated);
  // REQUIRES: st->TryPromote() succeeded.
  Outcome Promote(const std::shared_ptr<ForeState>& st, const std::shared_ptr<base::Chan<RunEnd>>& done);
  std::optional<base::Result<Result>> HandleDenial(const base::Context& ctx, const std::shared_ptr<ForeState>& st,
                                                   const Outcome& first);
  // The result with a note where the command names a file watcher that its confinement silences.
  base::Result<Result> WithWatchNote(base::Result<Result> result, const BashArgs& a, bool escalated) const;
  base::Result<Result> FormatResult(const base::Context& ctx, const std::string& text, bool timed_out,
                                    const RunEnd& end, milliseconds timeout) const;

  std::string Denied() const {
    base::MutexLock lock(denied_mu_);
    return denied_;
  }
  void SetDenied(std::string command) {
    base::MutexLock lock(denied_mu_);
    denied_ = std::move(command);
  }

  BashDeps deps_;
  std::string workspace_real_;
  mutable base::Mutex denied_mu_;
  // The command whose sandbox denial may still be escalated: set while the inline prompt is open, and
  // kept after a denial that nobody could be asked about.
  std::string denied_ VYX_GUARDED_BY(denied_mu_);
};

// One foreground call. Shared with the job that takes the command over on promotion.
struct BashTool::ForeState {
  BashArgs args;
  milliseconds timeout{0};
  base::Context run_ctx = base::Context::Background();  // the process's context: not the call's, so a promoted command lives on
  base::CancelFunc cancel;

  base::Mutex promote_mu;
  bool promoted VYX_GUARDED_BY(promote_mu) = false;  // handed to a job, or the call is over

  base::Mutex mu;
  std::string buf VYX_GUARDED_BY(mu);  // output of the current run until promotion
  EmitFunc job_emit VYX_GUARDED_BY(mu);  // where output goes after promotion

  // Marks the command as handed to a job, unless the call was cancelled first (then it is dying).
  bool TryPromote() {
    base::MutexLock lock(promote_mu);
    if (promoted || run_ctx.IsDone()) return false;
    promoted = true;
    return true;
  }
  void CancelUnlessPromoted() {
    base::MutexLock lock(promote_mu);
    if (!promoted) cancel();
  }
  void Release() {
    base::MutexLock lock(promote_mu);
    if (!promoted) {
      cancel();
      promoted = true;
    }
  }
  void Write(std::string_view chunk) {
    EmitFunc emit;
    {
      base::MutexLock lock(mu);
      if (!job_emit) {
        buf.append(chunk);
        return;
      }
      emit = job_emit;
    }
    emit(chunk);
  }
};

base::Result<BashArgs> BashTool::ParseArgs(std::string_view arguments) const {
  BashArgs a;
  VYX_RETURN_IF_ERROR(DecodeJSON(arguments, &a));
  if (base::TrimSpace(a.command).empty()) return base::Errf("command is required");
  if (a.workdir.empty()) {
    a.workdir = deps_.workspace;
  } else if (!base::IsAbsPath(a.workdir)) {
    a.workdir = base::JoinPath(deps_.workspace, a.workdir);
  }
  return a;
}

base::Result<bool> BashTool::AuthorizeEscalation(const base::Context& ctx, const BashArgs& a) {
  if (a.sandbox_permissions.empty()) return false;
  if (base::TrimSpace(a.justification).empty()) {
    return base::Errf("sandbox_permissions requires a one-sentence justification");
  }
  if (a.command != Denied()) {
    return base::Errf(
        "sandbox_permissions is only valid as a one-shot retry of a command the sandbox just denied; there is "
        "no recorded denial for this exact command — run it without sandbox_permissions first and read the "
        "denial marker");
  }
  std::shared_ptr<Host> host = CurrentHost();
  if (host) {
    EscalationDecision decision = host->ApproveEscalation(ctx, "bash", a.command, a.sandbox_permissions,
                                                          a.justification);
    // An answer is final either way; without a host the denial waits for one.
    SetDenied("");
    if (decision.approved) return true;
  }
  return base::Errf(
      "the escalation was rejected (or no host is available to approve it) — this is final for this command: "
      "stop and explain; other commands may still be attempted");
}

base::ProcessOptions BashTool::Build(bool escalated, const BashArgs& a,
                                     std::optional<base::Error>* confine_error) const {
  base::ProcessOptions o;
  o.argv = {ShellPath(), "-c", a.command};
  // The workspace is reached by the folder opened at start (a workdir inside it too).
  auto ws_fd = deps_.workspace_dir->Fd();
  if (!ws_fd) {
    *confine_error = ws_fd.error();
    return o;
  }
  if (std::optional<std::string> rel = WithinWorkspace(a.workdir)) {
    o.cwd_dir = *ws_fd;
    o.cwd = *rel;
  } else {
    o.cwd = a.workdir;
  }
  o.env = ChildEnv(deps_.env ? deps_.env() : std::vector<std::string>{});
  // Its own session: no controlling terminal to read from or push input into (a command must not
  // answer its own escalation prompt), and its own process group for the signals.
  o.new_session = true;
  // Nothing it starts leaves its tree while it runs (see RunProcess for the end).
  o.contain_descendants = true;
  o.merge_stderr = true;
  if (deps_.sandbox->Confines()) {
    base::SandboxRules rules = Rules(escalated, *ws_fd);
    base::Status confined = deps_.sandbox->Confine(rules, &o);
    if (!confined) *confine_error = confined.error();
  }
  return o;
}

base::SandboxRules BashTool::Rules(bool escalated, int workspace_fd) const {
  // The harness's own secrets stay hidden whatever the policy, and after an approved escalation.
  base::SandboxRules rules;
  rules.workspace = deps_.workspace;
  rules.workspace_real = workspace_real_;
  rules.workspace_fd = workspace_fd;
  rules.write_limit = false;
  PolicyLimits limits = Limits();
  if (!escalated && Confined(limits)) {
    rules.read_limit = limits.read_limit;
    rules.write_limit = limits.observe;
  }
  // A hidden folder made while the command runs would not be hidden from it.
  rules.remade = MakeMissingHidden();
  HiddenPaths hidden = ProcessHiddenPaths();
  rules.hidden = std::move(hidden.hidden);
  rules.open = std::move(hidden.open);
  // This session's saved outputs, in the hidden settings home: readable to its own commands only.
  if (deps_.artifacts) {
    for (std::string& p : deps_.artifacts->Paths()) rules.open.push_back(std::move(p));
  }
  // Under the read limit git still reads the user's own configuration (its identity, excludes),
  // as the desktop's git does; never a credential store.
  if (rules.read_limit) {
    for (std::string& p : base::UserGitConfiguration()) rules.open.push_back(std::move(p));
  }
  return rules;
}

RunEnd BashTool::Run(const base::Context& ctx, bool escalated, const BashArgs& a, const WriteFunc& write) const {
  std::optional<base::Error> confine_error;
  base::ProcessOptions options = Build(escalated, a, &confine_error);
  if (confine_error) {
    // Never run unconfined by accident.
    RunEnd end;
    end.start_error = *confine_error;
    return end;
  }
  return RunProcess(ctx, std::move(options), write);
}

base::Result<Result> BashTool::Handle(const base::Context& ctx, std::string_view arguments) {
  VYX_ASSIGN_OR_RETURN(BashArgs a, ParseArgs(arguments));
  // A call cancelled before it starts runs nothing (a command quicker than its SIGINT would
  // otherwise run to its end).
  VYX_RETURN_IF_ERROR(ctx.Check());
  VYX_ASSIGN_OR_RETURN(bool escalated, AuthorizeEscalation(ctx, a));
  if (a.run_in_background) {
    return RunBackground(a, escalated);
  }
  return RunForeground(ctx, a, escalated);
}

base::Result<Result> BashTool::RunBackground(const BashArgs& a, bool escalated) {
  if (!deps_.jobs) return base::Errf("run_in_background is unavailable: this agent has no job manager");
  auto self = shared_from_this();
  std::string id = deps_.jobs->StartStream(
      "stream", a.description.empty() ? a.command : a.description,
      [self, a, escalated](const base::Context& job_ctx, const EmitFunc& emit) -> base::Status {
        RunEnd end = self->Run(job_ctx, escalated, a, [&](std::string_view chunk) { emit(chunk); });
        if (end.IsExitStatus()) emit(ExitMarker(end));
        return end.AsStatus();
      });
  return WithWatchNote(TextResult(fmt::format("background job started: {} (read with job_output, stop with job_kill)", id)),
                       a, escalated);
}

base::Result<Result> BashTool::RunForeground(const base::Context& ctx, const BashArgs& a, bool escalated) {
  auto st = std::make_shared<ForeState>();
  st->args = a;
  milliseconds timeout{a.timeout_ms};
  if (timeout <= milliseconds(0)) timeout = kDefaultTimeout;
  if (timeout > kMaxTimeout) timeout = kMaxTimeout;
  st->timeout = timeout;
  std::tie(st->run_ctx, st->cancel) = base::WithCancel(base::Context::Background());

  base::Result<Result> result = [&]() -> base::Result<Result> {
    // The call's cancellation reaches the process only until it is handed to a job.
    auto watch = ctx.OnDone([st] { st->CancelUnlessPromoted(); });
    Outcome first = RunOnce(st, escalated);
    if (first.kind == Outcome::kPromoted) return TextResult(first.text);
    if (!escalated && first.kind == Outcome::kCompleted) {
      if (auto settled = HandleDenial(ctx, st, first)) return std::move(*settled);
    }
    return FormatResult(ctx, first.text, first.kind == Outcome::kTimedOut, first.end, timeout);
  }();
  st->Release();
  return WithWatchNote(std::move(result), a, escalated);
}

base::Result<Result> BashTool::WithWatchNote(base::Result<Result> result, const BashArgs& a, bool escalated) const {
  PolicyLimits limits = Limits();
  if (!result || escalated || !Confined(limits) || !deps_.sandbox->Confines() || !Watches(a.command)) return result;
  result->text += fmt::format(
      "\n[sandbox: file watching (inotify) is refused under {} mode: a watcher (--watch, nodemon) sees no "
      "change and never restarts; run the command again to pick up changes]",
      PolicyWord(limits));
  return result;
}

BashTool::Outcome BashTool::RunOnce(const std::shared_ptr<ForeState>& st, bool escalated) {
  {
    base::MutexLock lock(st->mu);
    st->buf.clear();
    st->job_emit = nullptr;
  }
  auto done = std::make_shared<base::Chan<RunEnd>>(1);
  auto self = shared_from_this();
  std::thread([self, st, escalated, done] {
    RunEnd end = self->Run(st->run_ctx, escalated, st->args, [&](std::string_view chunk) { st->Write(chunk); });
    done->TrySend(std::move(end));
  }).detach();

  if (std::optional<RunEnd> end = done->RecvFor(st->timeout)) {
    base::MutexLock lock(st->mu);
    return Outcome{Outcome::kCompleted, st->buf, std::move(*end)};
  }
  if (deps_.jobs && st->TryPromote()) return Promote(st, done);
  if (st->run_ctx.IsDone()) {
    // Cancelled before the time-out passed: the process is being stopped; report how it ended.
    RunEnd end = done->Recv(base::Context::Background()).value_or(RunEnd{});
    base::MutexLock lock(st->mu);
    return Outcome{Outcome::kCompleted, st->buf, std::move(end)};
  }
  st->cancel();
  Outcome out{Outcome::kTimedOut, "", done->Recv(base::Context::Background()).value_or(RunEnd{})};
  return out;
}

BashTool::Outcome BashTool::Promote(const std::shared_ptr<ForeState>& st,
                                    const std::shared_ptr<base::Chan<RunEnd>>& done) {
  auto handed = std::make_shared<base::Event>();
  const BashArgs& a = st->args;
  std::string id = deps_.jobs->StartStream(
      "stream", a.description.empty() ? a.command : a.description,
      [st, done, handed](const base::Context& job_ctx, const EmitFunc& emit) -> base::Status {
        // A kill of the job stops the command.
        auto stop = job_ctx.OnDone([st] { st->cancel(); });
        {
          // Under the lock, so that no later chunk can overtake what was captured so far.
          base::MutexLock lock(st->mu);
          if (!st->buf.empty()) emit(st->buf);
          st->buf.clear();
          st->job_emit = emit;
        }
        handed->Set();
        RunEnd end = done->Recv(base::Context::Background()).value_or(RunEnd{});
        if (end.IsExitStatus()) emit(ExitMarker(end));
        return end.AsStatus();
      });
  handed->WaitFor(kHandOver);
  std::string so_far;
  if (auto read = deps_.jobs->Output(base::Context::Background(), id, false, milliseconds(0))) {
    so_far = std::move(*read);
    while (!so_far.empty() && so_far.back() == '\n') so_far.pop_back();
    constexpr std::string_view kRunning = "[status: running]";
    if (base::HasSuffix(so_far, kRunning)) so_far.resize(so_far.size() - kRunning.size());
  }
  Outcome out;
  out.kind = Outcome::kPromoted;
  out.text = fmt::format(
      "[still running after {}; moved to background job {}]\n{}\nfollow with job_output(job_id={}) — set wait: "
      "true to block until it settles; job_kill stops it",
      base::DurationText(st->timeout), id, so_far, base::Quote(id));
  return out;
}

std::optional<base::Result<Result>> BashTool::HandleDenial(const base::Context& ctx,
                                                           const std::shared_ptr<ForeState>& st,
                                                           const Outcome& first) {
  PolicyLimits limits = Limits();
  // A run stopped by the call's cancellation is not put to the user.
  if (!first.end.Failed() || !Confined(limits) || ctx.IsDone()) return std::nullopt;
  const BashArgs& a = st->args;
  // Decided from what the sandbox refuses: the paths the output names, checked against the rules.
  auto ws_fd = deps_.workspace_dir->Fd();
  if (!ws_fd || !deps_.sandbox->Confines()) return std::nullopt;
  std::optional<base::SandboxRefusal> refusal =
      base::FindSandboxRefusal(Rules(false, *ws_fd), a.workdir, Tail(first.text));
  if (!refusal) return std::nullopt;
  const std::string marker = SandboxDenialMarker(limits, *refusal);

  SetDenied(a.command);
  std::shared_ptr<Host> host = CurrentHost();
  if (!CanPrompt(host)) {
    // Nobody was asked: the denial stays, so that a retry with sandbox_permissions can be put to a
    // host (this one, or one that a front end puts in later).
    return TextResult(fmt::format(
        "{}\n{}\n\nthe command was blocked by the file sandbox and no user could be asked to grant it wider "
        "access; the denial is recorded: one retry of this exact command with sandbox_permissions and a "
        "one-sentence justification may be put to a user — otherwise stop and explain; do not try other ways "
        "around it (other commands may still be attempted)",
        Tail(first.text), marker));
  }
  // The user sees what was refused and how it failed.
  std::string reason = fmt::format("{}\n{}", a.description.empty() ? a.command : a.description,
                                   marker.substr(marker.find('\n') + 1));
  EscalationDecision decision =
      host->ApproveEscalation(base::Context::Background(), "bash", a.command, "danger-full-access", reason);
  SetDenied("");
  if (!decision.approved) {
    return TextResult(fmt::format(
        "{}\n{}\n\nthe command was blocked by the file sandbox and the user declined to grant it wider access — "
        "this is final for this command: stop and explain; do not try other ways around it (other commands may "
        "still be attempted)",
        Tail(first.text), marker));
  }
  Outcome again = RunOnce(st, true);
  if (again.kind == Outcome::kPromoted) return TextResult(again.text);
  return FormatResult(ctx, again.text, again.kind == Outcome::kTimedOut, again.end, st->timeout);
}

base::Result<Result> BashTool::FormatResult(const base::Context& ctx, const std::string& text, bool timed_out,
                                            const RunEnd& end, milliseconds timeout) const {
  if (timed_out) return base::Errf("command timed out after {} (kill after SIGINT grace)", base::DurationText(timeout));
  std::string shown = text;
  if (text.size() > kTailBytes) {
    shown.clear();
    if (auto path = SaveArtifact(deps_.artifacts.get(), "bash", text)) shown = fmt::format("full output saved to {}\n", *path);
    shown += "…(truncated to tail)\n";
    shown += Tail(text);
  }
  if (!end.Failed()) {
    if (base::TrimSpace(shown).empty()) return TextResult("(no output) [exit code: 0]");
    return TextResult(shown + "\n[exit code: 0]");
  }
  if (auto err = ctx.Err()) return base::Err(*err);
  if (!end.IsExitStatus()) {
    return TextResult(fmt::format("[exit code: -1] {}\n{}", end.AsStatus().error().Message(), shown));
  }
  return TextResult(fmt::format("{}\n[exit code: {}]", shown, end.Code()));
}

}  // namespace

std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) { return base::StripSecretEnv(extra); }

std::string SandboxDenialMarker(const PolicyLimits& limits, const base::SandboxRefusal& refusal) {
  const std::string mode = PolicyWord(limits);
  std::string_view what = "file access";
  if (refusal.kind != base::RefusalKind::kWrite && refusal.kind != base::RefusalKind::kRead) {
    what = base::RefusalKindText(refusal.kind);
  }
  std::string detail(base::RefusalKindText(refusal.kind));
  if (!refusal.path.empty()) detail += ": " + refusal.path;
  constexpr size_t kLineBytes = 300;
  std::string line(base::utf8::TruncateBytes(refusal.line, kLineBytes));
  if (line.size() < refusal.line.size()) line += "…";
  return fmt::format("{}{} denied under {} mode]\n{}{} ({})", kSandboxDenialPrefix, what, mode, kSandboxRefusedPrefix,
                     detail, line);
}

std::string SandboxNotice() {
  if (base::SystemSandbox()->Confines()) return "";
  return "本机没有可用的沙箱（Landlock 或 bubblewrap），write-workspace 与 read-workspace 模式下 bash 命令的文件访问不受限制。";
}

Handler BashHandler(BashDeps deps) {
  auto tool = std::make_shared<BashTool>(std::move(deps));
  return [tool](const base::Context& ctx, std::string_view arguments) { return tool->Handle(ctx, arguments); };
}

base::Status RegisterBash(Registry& registry, BashDeps deps) {
  return registry.Register("bash", BashHandler(std::move(deps)));
}

}  // namespace vyx::tools
