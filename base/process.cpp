#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/scope_exit.h"
#include "base/unique_fd.h"

extern char** environ;

namespace base {

namespace {
void ForgetStarted(pid_t pid);
}  // namespace

// Exit is observed without reaping (poll on a pidfd, or waitid with WNOWAIT), and the reap happens
// under mu: so any number of threads can wait at once, and Signal() never hits a reused pid.
struct Process::WaitState {
  base::Mutex mu;
  std::optional<ExitStatus> status VYX_GUARDED_BY(mu);  // set once reaped
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the kernel lacks pidfds

  ~WaitState() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Reaps the child if it has exited (never blocks).
  bool TryReap() VYX_REQUIRES(mu) {
    if (status) return true;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    ForgetStarted(pid);
    if (r < 0) {
      status = ExitStatus{};  // reaped elsewhere: the status is lost
    } else if (WIFSIGNALED(st)) {
      status = ExitStatus{-1, WTERMSIG(st)};
    } else {
      status = ExitStatus{WEXITSTATUS(st), 0};
    }
    return true;
  }

  // Waits until the child has exited (not reaped) or the deadline passes; true on exit.
  bool AwaitExit(std::optional<std::chrono::steady_clock::time_point> deadline) {
    using std::chrono::steady_clock;
    auto remaining_ms = [&]() -> int {
      if (!deadline) return -1;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady_clock::now()).count();
      return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
    };
    if (pidfd >= 0) {
      while (true) {
        pollfd p{pidfd, POLLIN, 0};
        int ms = remaining_ms();
        int r = ::poll(&p, 1, ms);
        if (r > 0 && (p.revents & POLLNVAL) == 0) return true;
        if (r > 0) break;
        if (r == 0) return false;
        if (errno != EINTR) break;  // fall back to waitid below
      }
    }
    siginfo_t info{};
    if (!deadline) {
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return true;  // ECHILD: already reaped
      }
      return true;
    }
    auto nap = std::chrono::milliseconds(1);
    while (true) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        if (errno != EINTR) return true;
      } else if (info.si_pid != 0) {
        return true;
      }
      if (steady_clock::now() >= *deadline) return false;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(nap, *deadline - steady_clock::now()));
      nap = std::min(nap * 2, std::chrono::milliseconds(20));
    }
  }
};

namespace {

using Fd = UniqueFd;

// What a child starts with at the default action whatever this process does with it: SIGPIPE (a
// pipe's reader gone ends a command), and the signals that stop a child (SIGINT, then SIGKILL, for
// a command; SIGTERM for a server): a launcher that started this process ignoring them (a
// script's "cmd &", nohup) must not leave its commands unstoppable.
constexpr int kStartAtDefault[] = {SIGPIPE, SIGINT, SIGTERM};

// Async-signal-safe.
bool StartsAtDefault(int sig) {
  for (int s : kStartAtDefault) {
    if (s == sig) return true;
  }
  return false;
}

// The children that Start started and nobody has reaped yet. Spawns hold `spawning` shared from
// before the fork until the pid is registered, so that EndAdoptedProcesses (which holds it
// exclusively) never takes a fresh child for an adopted one.
struct Started {
  base::SharedMutex spawning;
  base::Mutex mu;
  std::set<pid_t> pids VYX_GUARDED_BY(mu);
};
Started& StartedChildren() {
  static auto* started = new Started();
  return *started;
}
void ForgetStarted(pid_t pid) {
  Started& s = StartedChildren();
  base::MutexLock lock(s.mu);
  s.pids.erase(pid);
}

// Moves fd above the standard descriptors so that the child's dup2 calls never clobber a source.
Result<Fd> AboveStdio(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Err(Error("fcntl: " + ErrnoText(err)));
  return Fd(moved);
}

Status MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(Error("pipe: " + ErrnoText(errno)));
  VYX_ASSIGN_OR_RETURN(read_end, AboveStdio(fds[0]));
  VYX_ASSIGN_OR_RETURN(write_end, AboveStdio(fds[1]));
  return Ok();
}

Result<Fd> OpenDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Err(PathError("open", "/dev/null", errno));
  return AboveStdio(fd);
}

// What the child does with its standard descriptors: dup2(source[i], i), or nothing for -1.
struct ChildFds {
  int source[3] = {-1, -1, -1};
  bool merge_stderr = false;  // dup2(1, 2) after stdout is in place
};

// How errors name the working folder: an opened one by where it lies now.
std::string ShownCwd(const ProcessOptions& opts) {
  if (opts.cwd_dir < 0) return opts.cwd;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(opts.cwd_dir)).c_str(), buf, sizeof buf - 1);
  std::string dir = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  return opts.cwd.empty() ? dir : JoinPath(dir, opts.cwd);
}

// Stages a forked child reports through the error pipe.
enum Stage : int {
  kStageExec = 1,
  kStageSetup = 2,
  kStageSetpgid = 3,
  kStageDup = 4,
  kStageChdir = 5,
  kStageSetsid = 6,
  kStageTerminal = 7,
  kStageContain = 8
};

struct ChildReport {
  int stage;
  int err;
};

[[noreturn]] void ChildFail(int report_fd, Stage stage, int err) {
  ChildReport rep{stage, err};
  ssize_t ignored = ::write(report_fd, &rep, sizeof rep);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void ChildMain(const ProcessOptions& opts, const ChildFds& fds, const char* path, char* const argv[],
                            char* const envp[], int report_fd, pid_t parent) {
  // Handlers of the parent must not run here; the signals a child is stopped by go back to their
  // defaults, also when this process was started ignoring them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (StartsAtDefault(sig) || (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  if (opts.new_session || opts.terminal >= 0) {
    if (::setsid() < 0) ChildFail(report_fd, kStageSetsid, errno);
    if (opts.terminal >= 0 && ::ioctl(fds.source[0], TIOCSCTTY, 0) != 0) ChildFail(report_fd, kStageTerminal, errno);
  } else if (opts.new_process_group && ::setpgid(0, 0) != 0) {
    ChildFail(report_fd, kStageSetpgid, errno);
  }
  if (opts.contain_descendants) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) ChildFail(report_fd, kStageContain, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ChildFail(report_fd, kStageContain, errno);
    // The starting thread may be gone already.
    if (::getppid() != parent) ::_exit(127);
  }
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && fds.merge_stderr) {
      if (::dup2(1, 2) < 0) ChildFail(report_fd, kStageDup, errno);
    } else if (fds.source[i] >= 0 && ::dup2(fds.source[i], i) < 0) {
      ChildFail(report_fd, kStageDup, errno);
    }
  }
  // Descriptors that others opened without close-on-exec stay out of the child.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (int fd : opts.keep_fds) {
    if (::fcntl(fd, F_SETFD, 0) != 0) ChildFail(report_fd, kStageDup, errno);
  }
  if (opts.cwd_dir >= 0 && ::fchdir(opts.cwd_dir) != 0) ChildFail(report_fd, kStageChdir, errno);
  if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ChildFail(report_fd, kStageChdir, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (opts.child_setup) {
    if (int rc = opts.child_setup(); rc != 0) ChildFail(report_fd, kStageSetup, rc);
  }
  ::execve(path, argv, envp);
  ChildFail(report_fd, kStageExec, errno);
}

Result<pid_t> ForkExec(const ProcessOptions& opts, const ChildFds& fds, const std::string& path, char* const argv[],
                       char* const envp[]) {
  Fd report_read, report_write;
  VYX_RETURN_IF_ERROR(MakePipe(report_read, report_write));
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) ChildMain(opts, fds, path.c_str(), argv, envp, report_write.get(), parent);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Err(Error("fork: " + ErrnoText(fork_err)));
  report_write.Reset();
  ChildReport rep{};
  size_t got = 0;
  while (got < sizeof rep) {
    ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&rep) + got, sizeof rep - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return pid;  // exec closed the pipe
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof rep) return Errf("fork/exec {}: child failed before exec", path);
  switch (rep.stage) {
    case kStageSetup:
      return Err(Error(fmt::format("fork/exec {}: child setup: {}", path, ErrnoText(rep.err))));
    case kStageChdir:
      return Err(PathError("chdir", ShownCwd(opts), rep.err));
    case kStageSetpgid:
      return Err(Error(fmt::format("fork/exec {}: setpgid: {}", path, ErrnoText(rep.err))));
    case kStageSetsid:
      return Err(Error(fmt::format("fork/exec {}: setsid: {}", path, ErrnoText(rep.err))));
    case kStageTerminal:
      return Err(Error(fmt::format("fork/exec {}: set controlling terminal: {}", path, ErrnoText(rep.err))));
    case kStageContain:
      return Err(Error(fmt::format("fork/exec {}: child subreaper: {}", path, ErrnoText(rep.err))));
    case kStageDup:
      return Err(Error(fmt::format("fork/exec {}: dup2: {}", path, ErrnoText(rep.err))));
    default:
      return Err(PathError("fork/exec", path, rep.err));
  }
}

Result<pid_t> Spawn(const ProcessOptions& opts, const ChildFds& fds, const std::string& path, char* const argv[],
                    char* const envp[]) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  ScopeExit cleanup([&] {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  });
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && fds.merge_stderr) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else if (fds.source[i] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, fds.source[i], i);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  // glibc also resets every caught signal to its default in the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kStartAtDefault) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp);
  if (rc != 0) return Err(PathError("fork/exec", path, rc));
  return pid;
}

Error ExecError(const std::string& name, const std::string& why, ErrorKind kind = ErrorKind::kNone) {
  return Error(fmt::format("exec: \"{}\": {}", name, why), kind);
}

// 0 when path is a file we may execute, else an errno.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  return errno;
}

// A NUL byte would silently cut the text short at the system call.
Status RefuseNul(const ProcessOptions& options) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  auto refuse = [](std::string_view what) {
    return Err(Error(fmt::format("exec: invalid argument: {} contains a NUL byte", what), ErrorKind::kInvalidArgument));
  };
  for (const auto& a : options.argv) {
    if (has_nul(a)) return refuse("an argument");
  }
  if (options.env) {
    for (const auto& e : *options.env) {
      if (has_nul(e)) return refuse("an environment entry");
    }
  }
  if (has_nul(options.cwd)) return refuse("the working folder");
  return Ok();
}

// The pipes and files of the standard descriptors as the options ask: our ends, and the child's
// sources for 0, 1, 2 (-1 for an inherited one).
Status StdioSources(const ProcessOptions& options, Fd& parent_in, Fd& parent_out, Fd& parent_err, Fd& child_in,
                    Fd& child_out, Fd& child_err, ChildFds& fds) {
  if (options.pipe_stdin) {
    VYX_RETURN_IF_ERROR(MakePipe(child_in, parent_in));
  } else {
    VYX_ASSIGN_OR_RETURN(child_in, OpenDevNull(O_RDONLY));
  }
  using Output = ProcessOptions::Output;
  auto setup_output = [&](Output mode, const std::string& file, Fd& parent_end, Fd& child_end) -> Status {
    if (mode == Output::kPipe) return MakePipe(parent_end, child_end);
    if (mode == Output::kFile) {
      int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return Err(PathError("open", file, errno));
      VYX_ASSIGN_OR_RETURN(child_end, AboveStdio(fd));
    }
    if (mode == Output::kNull) {
      VYX_ASSIGN_OR_RETURN(child_end, OpenDevNull(O_WRONLY));
    }
    return Ok();
  };
  VYX_RETURN_IF_ERROR(setup_output(options.stdout_mode, options.stdout_file, parent_out, child_out));
  if (!options.merge_stderr) {
    VYX_RETURN_IF_ERROR(setup_output(options.stderr_mode, options.stderr_file, parent_err, child_err));
  }
  fds.source[0] = child_in.get();
  fds.source[1] = child_out.get();
  fds.source[2] = child_err.get();
  fds.merge_stderr = options.merge_stderr;
  return Ok();
}

// The terminal as all three standard descriptors; a copy above them when it is one of them, so
// that the child's dup2 calls never clobber their source.
Status TerminalSources(int terminal, Fd& copy, ChildFds& fds) {
  int source = terminal;
  if (terminal < 3) {
    copy = Fd(::fcntl(terminal, F_DUPFD_CLOEXEC, 3));
    if (!copy.valid()) return Err(Error("fcntl: " + ErrnoText(errno)));
    source = copy.get();
  }
  for (int& s : fds.source) s = source;
  return Ok();
}

// Whether the launcher read the full pipe whose write end this is (set up). False only when it
// ended without (every reader gone, the pipe still full); a poll that cannot tell, or a launcher
// still setting up after kLaunchSetUpWait, counts as set up, since the program may run then and
// must not be started twice.
bool LauncherSetUp(int gate) {
  const auto deadline = std::chrono::steady_clock::now() + kLaunchSetUpWait;
  pollfd p{gate, POLLOUT, 0};
  int ready;
  do {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  return ready <= 0 || (p.revents & POLLOUT) != 0;
}

// What a launcher that failed its set-up printed (into a pipe of ours), for the error.
std::string LauncherMessage(const Process& p) {
  std::string text;
  char buf[4096];
  for (int fd : {p.StderrFd(), p.StdoutFd()}) {
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (ssize_t n; text.size() < sizeof buf && (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Result<UniqueFd> LaunchGate(UniqueFd* gate) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Errf("pipe: {}", ErrnoText(errno));
  UniqueFd read_end(ends[0]);
  *gate = UniqueFd(ends[1]);
  ::fcntl(read_end.get(), F_SETFL, 0);
  // A page is as small as a pipe gets.
  (void)::fcntl(gate->get(), F_SETPIPE_SZ, 4096);
  static const char kZeros[4096] = {};
  while (::write(gate->get(), kZeros, sizeof kZeros) > 0) {
  }
  if (errno != EAGAIN) return Errf("pipe: {}", ErrnoText(errno));
  return read_end;
}

Result<std::unique_ptr<Process>> Process::Start(ProcessOptions options) {
  if (!options.launch) return StartNow(std::move(options));
  const auto launch = std::move(options.launch);
  options.launch = nullptr;
  std::string message;
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    ProcessOptions fresh = options;
    VYX_ASSIGN_OR_RETURN(UniqueFd gate, launch(&fresh));
    // The options go with the start, and the launcher's end of the pipe with them.
    VYX_ASSIGN_OR_RETURN(std::unique_ptr<Process> p, StartNow(std::move(fresh)));
    if (LauncherSetUp(gate.get())) return p;
    (void)p->Wait();
    message = LauncherMessage(*p);
  }
  return Errf("{}: set-up failed {} times: {}", options.argv.empty() ? "launcher" : options.argv[0], kLaunchAttempts,
              message.empty() ? "no message" : message);
}

Result<std::unique_ptr<Process>> Process::StartNow(ProcessOptions options) {
  if (options.argv.empty()) return Errf("exec: no command");
  VYX_RETURN_IF_ERROR(RefuseNul(options));
  std::string path = options.argv[0];
  if (path.find('/') == std::string::npos) {
    VYX_ASSIGN_OR_RETURN(path, LookPath(path));
  }
  if (!options.cwd.empty() || options.cwd_dir >= 0) {
    struct stat st;
    int dir = options.cwd_dir >= 0 ? options.cwd_dir : AT_FDCWD;
    if (::fstatat(dir, options.cwd.c_str(), &st, options.cwd.empty() ? AT_EMPTY_PATH : 0) != 0) {
      return Err(PathError("chdir", ShownCwd(options), errno));
    }
    if (!S_ISDIR(st.st_mode)) return Err(PathError("chdir", ShownCwd(options), ENOTDIR));
  }

  // The parent's ends of the pipes, and the child's sources for 0, 1, 2.
  Fd parent_in, parent_out, parent_err, child_in, child_out, child_err;
  ChildFds fds;
  if (options.terminal >= 0) {
    VYX_RETURN_IF_ERROR(TerminalSources(options.terminal, child_in, fds));
  } else {
    VYX_RETURN_IF_ERROR(StdioSources(options, parent_in, parent_out, parent_err, child_in, child_out, child_err, fds));
  }

  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (auto& e : *options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* env = options.env ? envp.data() : environ;

  Started& started = StartedChildren();
  Result<pid_t> pid = Err(Error("fork/exec: not started"));
  {
    base::ReaderLock spawning(started.spawning);
    pid = options.child_setup || options.terminal >= 0 || options.contain_descendants || options.cwd_dir >= 0 ||
                  !options.keep_fds.empty()
              ? ForkExec(options, fds, path, argv.data(), env)
              : Spawn(options, fds, path, argv.data(), env);
    if (pid) {
      base::MutexLock lock(started.mu);
      started.pids.insert(*pid);
    }
  }
  if (!pid) return Err(pid.error());

  std::unique_ptr<Process> p(new Process());
  p->pid_ = *pid;
  p->group_ = options.new_process_group || options.new_session;
  p->stdin_fd_ = parent_in.Release();
  p->stdout_fd_ = parent_out.Release();
  p->stderr_fd_ = parent_err.Release();
  p->wait_ = std::make_shared<WaitState>();
  p->wait_->pid = *pid;
  // Close-on-exec by default; -1 on kernels without pidfds, which then poll.
  p->wait_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  return p;
}

Process::~Process() {
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void Process::Signal(int sig) {
  base::MutexLock lock(wait_->mu);
  if (group_) {
    // The group may outlive its leader (children holding pipes); it is signalled still.
    ::kill(-pid_, sig);
  } else if (!wait_->status) {
    ::kill(pid_, sig);
  }
}

ExitStatus Process::Wait() { return *WaitFor(std::chrono::milliseconds::max()); }

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout < std::chrono::hours(24 * 365 * 100)) deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      base::MutexLock lock(wait_->mu);
      if (wait_->TryReap()) return wait_->status;
    }
    if (!wait_->AwaitExit(deadline)) {
      base::MutexLock lock(wait_->mu);
      if (wait_->TryReap()) return wait_->status;
      return std::nullopt;
    }
  }
}

bool Process::Exited() {
  base::MutexLock lock(wait_->mu);
  return wait_->TryReap();
}

Result<CapturedOutput> RunCaptured(ProcessOptions options) {
  options.stdout_mode = options.stderr_mode = ProcessOptions::Output::kPipe;
  options.merge_stderr = false;
  options.terminal = -1;
  VYX_ASSIGN_OR_RETURN(std::unique_ptr<Process> p, Process::Start(std::move(options)));
  CapturedOutput c;
  pollfd fds[2] = {{p->StdoutFd(), POLLIN, 0}, {p->StderrFd(), POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  c.status = p->Wait();
  return c;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (int err = CheckExecutable(name); err != 0) {
      return Err(ExecError(name, PathError("stat", name, err).Message(),
                           err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kNone));
    }
    return name;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = JoinPath(dir.empty() ? "." : dir, name);
    if (CheckExecutable(candidate) == 0) {
      // A program found through a relative PATH entry would run whatever lies in the current
      // folder; refused, as an absolute entry or a path with "/" says what is meant.
      if (!IsAbsPath(candidate)) {
        return Err(ExecError(name, "cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Err(ExecError(name, "executable file not found in $PATH", ErrorKind::kNotFound));
}

Status ExecReplace(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(path.c_str(), args.data());
  return Errf("exec {}: {}", path, ::strerror(errno));
}

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void BecomeChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

namespace {

// The children of every thread of this process (an adopted orphan becomes the child of one of them).
std::vector<pid_t> ListChildren() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto text = ReadFile(std::string("/proc/self/task/") + e->d_name + "/children");
    if (!text) continue;
    const char* p = text->c_str();
    while (*p != '\0') {
      char* end = nullptr;
      long v = std::strtol(p, &end, 10);
      if (end == p) break;
      out.push_back(static_cast<pid_t>(v));
      p = end;
      while (*p == ' ' || *p == '\n') ++p;
    }
  }
  ::closedir(tasks);
  return out;
}

}  // namespace

void EndAdoptedProcesses() {
  // Without the subreaper mark nothing is adopted: other children are somebody else's business.
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) != 0 || subreaper == 0) return;
  Started& started = StartedChildren();
  // Each round ends the adopted children; their own children are adopted in turn.
  for (int round = 0; round < 10000; ++round) {
    std::vector<pid_t> adopted;
    {
      base::WriterLock spawning(started.spawning);
      std::vector<pid_t> children = ListChildren();
      base::MutexLock lock(started.mu);
      for (pid_t pid : children) {
        if (started.pids.count(pid) == 0) adopted.push_back(pid);
      }
      // Only this function reaps adopted children, so none of these pids can have been reused.
      for (pid_t pid : adopted) ::kill(pid, SIGKILL);
    }
    if (adopted.empty()) return;
    for (pid_t pid : adopted) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

void MarkNotDumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

Result<std::string> CurrentExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Errf("readlink /proc/self/exe: {}", ::strerror(errno));
  std::string path(buf, size_t(n));
  if (!IsAbsPath(path)) {
    auto abs = AbsPath(path);
    if (!abs) return Err(abs.error());
    path = *abs;
  }
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string resolved(real);
  ::free(real);
  return resolved;
}

}  // namespace base
