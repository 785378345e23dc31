#include "tavlo/pkg/vyxhserver/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/net_addr.h"
#include "base/peer_proof.h"
#include "base/text.h"
#include "tavlo/pkg/vyxhserver/child_env.h"
#include "tavlo/pkg/vyxhserver/listener.h"
#include "tavlo/pkg/vyxhserver/token_filter.h"

namespace tavlo::vyxhserver {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The open log file, shared by the state and the output copier so that it is closed only when
// both are done with it.
class LogFile {
 public:
  explicit LogFile(int fd) : fd_(fd) {}
  ~LogFile() { ::close(fd_); }
  // Failures are ignored: a full disk must not stop the server.
  void Append(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

namespace {

std::string ExitedText(const std::string& log_path) { return "vyxh server 进程已退出(详见 " + log_path + ")"; }

// A signal 0 succeeds; a permission failure counts as not alive.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// True when the process ended within the limit (tested every 50 ms).
bool WaitExit(pid_t pid, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return !Alive(pid);
}

// TERM to the process (or its group), then KILL when it still lives after kStopLimit.
void KillProcTree(pid_t pid, bool group) {
  pid_t target = group ? -pid : pid;
  ::kill(target, SIGTERM);
  if (!WaitExit(pid, kStopLimit)) ::kill(target, SIGKILL);
}

// Health and adoption requests go straight to the address, never through a proxy.
const base::http::Client& HealthClient() {
  static const base::http::Client* client = [] {
    base::http::ClientOptions o;
    o.connect_timeout = 900ms;
    o.overall_timeout = 900ms;
    o.max_redirects = 0;
    o.proxy_from_env = false;
    return new base::http::Client(o);
  }();
  return *client;
}

std::string TokenPath(const ProcConfig& c) { return base::JoinPath(c.data_dir, "token"); }

std::string ReadToken(const ProcConfig& c) {
  auto text = base::ReadFile(TokenPath(c), 1 << 20);
  return text ? base::TrimSpace(*text) : "";
}

// Whether the server at the address proves that it holds the token there: the token itself never
// goes to a listener that has not (another program may have taken the port while the server was
// down, and may pass the question on to the server elsewhere).
base::Status ProveServer(const ProcConfig& c, const std::string& token) {
  return base::ProvePeer(HealthClient(), base::Context::Background(),
                         "http://" + base::DialAddr(c.addr) + "/v1/health/proof", token);
}

// Done once the server proves it holds the token; else the exit, time-out or give-up text.
base::Status WaitReady(const base::Context& ctx, const std::string& log_path, const base::Event& exited,
                       const ProcConfig& c, const std::string& token) {
  const auto deadline = Clock::now() + c.ready_timeout;
  while (true) {
    if (exited.IsSet()) return base::Err(base::Error(ExitedText(log_path)));
    if (ctx.IsDone()) return base::Err(base::Error(kStartGivenUpText));
    if (Clock::now() >= deadline) return base::Errf("等待 vyxh server 就绪超时(详见 {})", log_path);
    if (ProveServer(c, token)) return {};
    if (exited.WaitFor(150ms)) return base::Err(base::Error(ExitedText(log_path)));
  }
}

struct Adoption {
  std::string token;
  pid_t pid = 0;
};

// The server already running at the address, when it proves itself; nullopt when nothing answers
// there (or there is no token yet); an error when something else answers there.
base::Result<std::optional<Adoption>> ProbeAdopt(const ProcConfig& c) {
  std::string token = ReadToken(c);
  if (token.empty()) return std::nullopt;
  auto proven = ProveServer(c, token);
  if (proven) return Adoption{token, ListenerPid(c.addr)};
  if (proven.error().As<base::UnprovenPeer>() == nullptr) return std::nullopt;
  return base::Errf("{} 上的程序未能证明自己是这里的 vyxh server(旧版 vyxh server 也不能),令牌没有发给它;"
                    "请结束该程序或换一个地址",
                    c.addr);
}

// Opens the log for appending (0600), creating it when missing.
base::Result<int> OpenLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::PathError("open", path, errno));
  return fd;
}

}  // namespace

std::shared_ptr<Proc> Proc::New(ProcConfig config) { return std::shared_ptr<Proc>(new Proc(std::move(config))); }

Proc::Proc(ProcConfig config) : config_(std::move(config)), last_use_(Clock::now()) {}

Proc::~Proc() {
  // Only reached when no task holds the Proc: the watchdog pipe closes with its Process, and the
  // watchdog then ends a server that is still running.
}

void Proc::Touch() {
  base::MutexLock lock(mu_);
  last_use_ = Clock::now();
}

Clock::duration Proc::IdleFor() const {
  base::MutexLock lock(mu_);
  return Clock::now() - last_use_;
}

vyxhserver::Status Proc::Status() { return Access().status; }

vyxhserver::Access Proc::Access() {
  base::MutexLock lock(mu_);
  return AccessLocked();
}

vyxhserver::Access Proc::AccessLocked() {
  vyxhserver::Access a;
  vyxhserver::Status& s = a.status;
  s.addr = config_.addr;
  s.data_dir = config_.data_dir;
  s.log_path = log_path_;
  if (running_) {
    bool dead = pid_ != 0 ? !Alive(pid_) : (adopted_pid_ != 0 && !Alive(adopted_pid_));
    if (dead) {
      running_ = false;
      pid_ = adopted_pid_ = 0;
      token_.clear();
      if (last_error_.empty()) last_error_ = ExitedText(log_path_);
      std::thread([self = shared_from_this()] { self->CleanupIfIdle(); }).detach();
    } else {
      s.running = true;
      s.pid = pid_ != 0 ? pid_ : adopted_pid_;
      a.token = token_;
    }
  }
  s.last_error = last_error_;
  return a;
}

void Proc::CleanupIfIdle() {
  base::MutexLock life(life_mu_);
  if (!Status().running) Cleanup();
}

vyxhserver::Status Proc::Start(const base::Context& ctx) {
  const auto called = Clock::now();
  base::MutexLock life(life_mu_);
  bool alive, fresh_failure;
  {
    base::MutexLock lock(mu_);
    alive = running_ && (pid_ == 0 || Alive(pid_));
    fresh_failure = last_failed_start_ && *last_failed_start_ > called;
  }
  if (alive || fresh_failure) {
    Touch();
    return Status();
  }
  Cleanup();
  auto adopted = ProbeAdopt(config_);
  if (!adopted) return FinishStart("", adopted.error().Message());
  if (!*adopted) return StartChild(ctx);
  if ((*adopted)->pid != 0) StartWatchdog((*adopted)->pid, false);
  {
    base::MutexLock lock(mu_);
    token_ = (*adopted)->token;
    running_ = true;
    pid_ = 0;
    adopted_pid_ = (*adopted)->pid;
    last_error_.clear();
  }
  Touch();
  return Status();
}

vyxhserver::Status Proc::StartChild(const base::Context& ctx) {
  const std::string log_path = base::JoinPath(config_.data_dir, "server.log");
  // Created 0600 and kept so, cleaned of an earlier start's token lines, then opened again.
  auto first = OpenLog(log_path);
  if (!first) return FinishStart(log_path, first.error().Message());
  ::fchmod(*first, 0600);
  ::close(*first);
  (void)SanitizeServerLog(log_path);  // a log that cannot be cleaned still takes new lines
  auto fd = OpenLog(log_path);
  if (!fd) return FinishStart(log_path, fd.error().Message());
  auto log = std::make_shared<LogFile>(*fd);
  // Each server of ours gets a token of its own: one learnt before this start dies with its server.
  const std::string token = base::RandomHex(24);
  if (auto written = base::WriteFileAtomic(TokenPath(config_), token, 0600); !written) {
    return FinishStart(log_path, written.error().Message());
  }

  base::ProcessOptions o;
  o.argv = {config_.vyxh_bin, "server", "-addr", config_.addr, "-data", config_.data_dir};
  o.env = VyxhChildEnv(config_.vyx_home, config_.extra_env);
  o.new_process_group = true;
  o.stdout_mode = base::ProcessOptions::Output::kPipe;
  o.stderr_mode = base::ProcessOptions::Output::kFile;
  o.stderr_file = log_path;
  auto started = base::Process::Start(std::move(o));
  if (!started) return FinishStart(log_path, started.error().Message());
  std::shared_ptr<base::Process> child = std::move(*started);
  const pid_t pid = child->Pid();
  {
    base::MutexLock lock(mu_);
    child_ = child;
    pid_ = pid;
    log_ = log;
    log_path_ = log_path;
    last_error_.clear();
  }
  auto exited = std::make_shared<base::Event>();
  std::thread([self = shared_from_this(), child, log, exited] { self->Waiter(child, log, exited); }).detach();

  auto ready = WaitReady(ctx, log_path, *exited, config_, token);
  if (ready) {
    {
      base::MutexLock lock(mu_);
      token_ = token;
      running_ = true;
      last_error_.clear();
    }
    StartWatchdog(pid, true);
    Touch();
    return Status();
  }
  if (!child->Exited()) KillProcTree(pid, true);
  Cleanup();
  return FinishStart(log_path, ready.error().Message());
}

vyxhserver::Status Proc::FinishStart(const std::string& log_path, const std::string& error) {
  base::MutexLock lock(mu_);
  log_path_ = log_path;
  last_error_ = error;
  last_failed_start_ = Clock::now();
  return AccessLocked().status;
}

void Proc::Waiter(std::shared_ptr<base::Process> child, std::shared_ptr<LogFile> log,
                  std::shared_ptr<base::Event> exited) {
  TokenLineFilter filter([&log](std::string_view bytes) { log->Append(bytes); });
  // Copy until the output ends; once the child has ended, at most 1 s more (a grandchild may
  // hold the pipe open).
  std::optional<Clock::time_point> drain_until;
  char buf[16384];
  const int fd = child->StdoutFd();
  // Until the child ends, the wait sleeps on its output and on a descriptor that becomes readable
  // at its exit: a server that writes nothing costs no wake-ups. Without one (an older kernel) the
  // exit is looked for every 100 ms.
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, child->Pid(), 0));
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    const bool sleep = exit_fd >= 0 && !drain_until;
    int r = ::poll(p, sleep ? 2 : 1, sleep ? -1 : 100);
    if (r > 0 && p[0].revents != 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        filter.Write(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    if (!drain_until && child->Exited()) drain_until = Clock::now() + 1s;
    if (drain_until && Clock::now() >= *drain_until) break;
  }
  if (exit_fd >= 0) ::close(exit_fd);
  child->Wait();
  filter.Flush();
  exited->Set();

  base::MutexLock life(life_mu_);
  bool current;
  {
    base::MutexLock lock(mu_);
    current = child_ == child;
    if (current && running_) last_error_ = ExitedText(log_path_);
  }
  if (current) Cleanup();
}

void Proc::StartWatchdog(pid_t pid, bool group) {
  const std::string target = (group ? "-" : "") + std::to_string(pid);
  base::ProcessOptions o;
  // The same grace as Stop's: KILL only when the server has not ended kStopLimit after TERM.
  o.argv = {"/bin/sh", "-c",
            fmt::format("read x || true; kill -TERM {0} 2>/dev/null; n={1}; "
                        "while [ $n -gt 0 ] && kill -0 {0} 2>/dev/null; do sleep 0.1; n=$((n-1)); done; "
                        "kill -KILL {0} 2>/dev/null; exit 0",
                        target, kStopLimit.count() * 10)};
  // Our end of the pipe is close-on-exec and children get only the standard descriptors, so no
  // other child keeps it open: the read ends exactly when this process goes away.
  o.pipe_stdin = true;
  o.stdout_mode = o.stderr_mode = base::ProcessOptions::Output::kNull;
  o.new_process_group = true;
  auto started = base::Process::Start(std::move(o));
  if (!started) return;  // the server then outlives a crashed desktop
  base::MutexLock lock(mu_);
  watchdog_ = std::move(*started);
}

void Proc::Cleanup() {
  std::shared_ptr<base::Process> watchdog;
  {
    base::MutexLock lock(mu_);
    watchdog = std::move(watchdog_);
  }
  if (watchdog) {
    // Killed before its input closes: a watchdog that saw the close would signal a pid that,
    // its server reaped, may already name another process.
    watchdog->Signal(SIGKILL);
    watchdog->CloseStdin();
    std::thread([watchdog] { watchdog->Wait(); }).detach();
  }
  base::MutexLock lock(mu_);
  log_.reset();
  child_.reset();
  running_ = false;
  pid_ = adopted_pid_ = 0;
  token_.clear();
}

void Proc::KillGroup() {
  pid_t pid, adopted;
  {
    base::MutexLock lock(mu_);
    pid = pid_;
    adopted = adopted_pid_;
    adopted_pid_ = 0;
  }
  if (adopted != 0 && Alive(adopted)) KillProcTree(adopted, false);
  if (pid != 0 && Alive(pid)) KillProcTree(pid, true);
}

vyxhserver::Status Proc::Stop() {
  base::MutexLock life(life_mu_);
  KillGroup();
  Cleanup();
  return Status();
}

}  // namespace tavlo::vyxhserver
