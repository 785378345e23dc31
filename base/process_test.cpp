#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "testing/files.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Reads fd to its end; a 20 s guard keeps a fault from hanging the test.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) {
      ADD_FAILURE() << "no end of output within 20 s";
      return out;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct Outcome {
  ExitStatus status;
  std::string out, err;
};

// Both ways of starting: posix_spawn, and fork+exec (taken when child_setup is set).
class ProcessTest : public testing::TestWithParam<bool> {
 protected:
  ProcessOptions Options(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    if (GetParam()) o.child_setup = [] { return 0; };
    return o;
  }
  Outcome RunToEnd(ProcessOptions o) {
    auto p = Process::Start(std::move(o));
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return {};
    Outcome r;
    std::thread err_reader;
    if ((*p)->StderrFd() >= 0) err_reader = std::thread([&] { r.err = ReadAll((*p)->StderrFd()); });
    if ((*p)->StdoutFd() >= 0) r.out = ReadAll((*p)->StdoutFd());
    if (err_reader.joinable()) err_reader.join();
    r.status = (*p)->Wait();
    return r;
  }
};

INSTANTIATE_TEST_SUITE_P(SpawnAndFork, ProcessTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Fork" : "Spawn"; });

TEST_P(ProcessTest, ExitCodesAndSignals) {
  for (int code : {0, 1, 3, 255}) {
    Outcome r = RunToEnd(Options({"sh", "-c", "exit " + std::to_string(code)}));
    EXPECT_EQ(r.status.code, code);
    EXPECT_EQ(r.status.signal, 0);
    EXPECT_EQ(r.status.Success(), code == 0);
  }
  Outcome killed = RunToEnd(Options({"sh", "-c", "kill -KILL $$"}));
  EXPECT_EQ(killed.status.code, -1);
  EXPECT_EQ(killed.status.signal, SIGKILL);

  auto p = Process::Start(Options({"sleep", "30"}));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE((*p)->Exited());
  EXPECT_FALSE((*p)->WaitFor(10ms).has_value());
  (*p)->Signal(SIGTERM);
  ExitStatus st = (*p)->Wait();
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_TRUE((*p)->Exited());
  (*p)->Signal(SIGTERM);  // harmless after exit
  EXPECT_EQ((*p)->WaitFor(0ms)->signal, SIGTERM);
}

// Started by a launcher that ignores them (a script's "cmd &" ignores SIGINT and SIGQUIT), this
// process still starts its children at the defaults of the signals that stop them: SIGINT stops a
// command. A signal it ignores for itself otherwise stays ignored for its children.
TEST_P(ProcessTest, ChildrenStartWithTheSignalsThatStopThemAtTheirDefaults) {
  struct sigaction ignore {}, before[3];
  ignore.sa_handler = SIG_IGN;
  const int ignored[] = {SIGINT, SIGQUIT, SIGTERM};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(ignored[i], &ignore, &before[i]), 0);
  Outcome r = RunToEnd(Options({"grep", "^SigIgn", "/proc/self/status"}));
  auto p = Process::Start(Options({"sleep", "30"}));
  for (int i = 0; i < 3; ++i) ::sigaction(ignored[i], &before[i], nullptr);
  ASSERT_TRUE(p.has_value());
  (*p)->Signal(SIGINT);
  auto st = (*p)->WaitFor(std::chrono::seconds(10));
  if (!st) (*p)->Signal(SIGKILL);
  ASSERT_TRUE(st.has_value()) << "SIGINT did not stop the command";
  EXPECT_EQ(st->signal, SIGINT);
  uint64_t mask = std::strtoull(r.out.c_str() + r.out.find('\t') + 1, nullptr, 16);
  EXPECT_EQ(mask & (uint64_t(1) << (SIGINT - 1)), 0u) << r.out;
  EXPECT_EQ(mask & (uint64_t(1) << (SIGTERM - 1)), 0u) << r.out;
  EXPECT_EQ(mask & (uint64_t(1) << (SIGPIPE - 1)), 0u) << r.out;
  EXPECT_NE(mask & (uint64_t(1) << (SIGQUIT - 1)), 0u) << r.out;
}

TEST_P(ProcessTest, OutputStreamsSeparateAndMerged) {
  const std::string script = "echo 1; echo 2 >&2; echo 3; echo 4 >&2";
  Outcome split = RunToEnd(Options({"sh", "-c", script}));
  EXPECT_EQ(split.out, "1\n3\n");
  EXPECT_EQ(split.err, "2\n4\n");

  auto merged_opts = Options({"sh", "-c", script});
  merged_opts.merge_stderr = true;
  auto p = Process::Start(merged_opts);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->StderrFd(), -1);
  EXPECT_EQ((*p)->StdinFd(), -1);
  EXPECT_EQ(ReadAll((*p)->StdoutFd()), "1\n2\n3\n4\n");
  EXPECT_TRUE((*p)->Wait().Success());

  auto quiet = Options({"sh", "-c", script});
  quiet.stdout_mode = ProcessOptions::Output::kNull;
  quiet.stderr_mode = ProcessOptions::Output::kNull;
  Outcome r = RunToEnd(quiet);
  EXPECT_TRUE(r.status.Success());
  EXPECT_EQ(r.out + r.err, "");

  // Standard input is /dev/null unless piped.
  Outcome no_input = RunToEnd(Options({"cat"}));
  EXPECT_EQ(no_input.out, "");
}

TEST_P(ProcessTest, EnvironmentAndWorkingFolder) {
  auto env_opts = Options({"/usr/bin/env"});
  env_opts.env = std::vector<std::string>{"A=1", "B=two words"};
  EXPECT_EQ(RunToEnd(env_opts).out, "A=1\nB=two words\n");

  ::setenv("PROCESS_TEST_INHERITED", "yes", 1);
  EXPECT_EQ(RunToEnd(Options({"sh", "-c", "echo $PROCESS_TEST_INHERITED"})).out, "yes\n");
  bool found = false;
  for (const auto& e : Environ()) found = found || e == "PROCESS_TEST_INHERITED=yes";
  EXPECT_TRUE(found);

  testutil::TempDir tmp("process");
  const std::string& dir = tmp.path();
  auto cwd_opts = Options({"pwd", "-P"});
  cwd_opts.cwd = dir;
  EXPECT_EQ(RunToEnd(cwd_opts).out, *RealPathWalkUp(dir) + "\n");
}

TEST(ProcessFolderTest, StartsInTheOpenedFolderWhateverTookItsPathAndKeepsNamedDescriptors) {
  testutil::TempDir tmp("process");
  const std::string dir = *RealPathWalkUp(tmp.path()), ws = dir + "/ws", moved = dir + "/moved", other = dir + "/other";
  for (const std::string& d : {ws, ws + "/sub", other, other + "/sub"}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
  int fd = ::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::rename(ws.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), ws.c_str()), 0);
  struct Case {
    std::string cwd, want;
  } cases[] = {{"", moved}, {"sub", moved + "/sub"}};
  for (const Case& c : cases) {
    ProcessOptions o;
    o.argv = {"sh", "-c", "pwd -P; readlink /proc/self/fd/" + std::to_string(fd)};
    o.cwd_dir = fd;
    o.cwd = c.cwd;
    o.keep_fds = {fd};
    auto run = RunCaptured(o);
    ASSERT_TRUE(run.has_value()) << run.error().Message();
    EXPECT_EQ(run->out, c.want + "\n" + moved + "\n") << c.cwd;
  }
  ::close(fd);
}

TEST_P(ProcessTest, ChildGetsCleanSignalsAndNoStrayDescriptors) {
  IgnoreSigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  // The shell reports its descriptors, then becomes grep to report the masks it started with: a
  // shell that waits for a child blocks signals meanwhile, so its own status would be a race.
  Outcome r = RunToEnd(Options({"sh", "-c",
                            "test -e /proc/$$/fd/" + std::to_string(leaked) +
                                " && echo leaked || echo clean; exec grep -E '^Sig(Blk|Ign)' /proc/self/status"}));
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r.out;
  size_t ign = r.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  uint64_t ignored = std::strtoull(r.out.c_str() + ign + 8, nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t(1) << (SIGPIPE - 1)), 0u) << r.out;
  EXPECT_TRUE(r.out.starts_with("clean\n")) << r.out;
}

TEST_P(ProcessTest, GroupSignalReachesGrandchildren) {
  // The grandchild holds the output pipe; only a group kill lets the pipe reach its end.
  auto o = Options({"sh", "-c", "sleep 30 & echo $!; wait"});
  o.new_process_group = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value());
  std::string first;
  char c;
  while (::read((*p)->StdoutFd(), &c, 1) == 1 && c != '\n') first.push_back(c);
  pid_t grandchild = std::stoi(first);
  EXPECT_EQ(::getpgid(grandchild), (*p)->Pid());
  (*p)->Signal(SIGKILL);
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
  EXPECT_EQ(ReadAll((*p)->StdoutFd()), "");  // end of output: the grandchild is gone too
}

TEST_P(ProcessTest, NewSessionHasNoControllingTerminalAndIsSignalledAsAGroup) {
  auto o = Options({"sh", "-c", "read -r _ _ _ _ _ sid _ </proc/$$/stat; echo $sid; sleep 30 & echo $!; (exec 3</dev/tty) 2>/dev/null || echo no-tty; wait"});
  o.new_session = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value());
  std::string text;
  char c;
  int lines = 0;
  while (lines < 3 && ::read((*p)->StdoutFd(), &c, 1) == 1) {
    text.push_back(c);
    if (c == '\n') ++lines;
  }
  auto parts = Split(text, "\n");
  ASSERT_GE(parts.size(), 3u) << text;
  EXPECT_EQ(std::stoi(std::string(TrimSpace(parts[0]))), (*p)->Pid());  // leads its own session
  EXPECT_EQ(::getpgid(std::stoi(parts[1])), (*p)->Pid());
  EXPECT_EQ(parts[2], "no-tty");
  (*p)->Signal(SIGKILL);
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
  EXPECT_EQ(ReadAll((*p)->StdoutFd()), "");
}

TEST(ProcessTerminalTest, ChildLeadsASessionOnTheTerminalWithCleanSignalsAndNoStrayDescriptors) {
  IgnoreSigpipe();
  int leader = -1, follower = -1;
  ASSERT_EQ(::openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
  ProcessOptions o;
  // The shell reports its session, whether the terminal is its own and its stray descriptors,
  // then becomes grep to report the masks it started with. The descriptors are listed without a
  // pipe: the shell holds a pipeline's end for a moment while its first command already runs.
  o.argv = {"sh", "-c",
            "read -r _ _ _ _ _ sid _ </proc/$$/stat; echo sid=$sid; test -t 0 && test -t 2 && echo tty; "
            "(exec 3</dev/tty) && echo ctty; ls -m /proc/$$/fd; "
            "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"};
  o.terminal = follower;
  auto p = Process::Start(o);
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ::close(follower);
  EXPECT_EQ((*p)->StdoutFd(), -1);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(leader, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));  // EIO at the end
  ::close(leader);
  EXPECT_EQ((*p)->Wait().code, 0);
  EXPECT_NE(out.find("sid=" + std::to_string((*p)->Pid()) + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tty\r\nctty\r\n0, 1, 2\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  size_t ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  uint64_t ignored = std::strtoull(out.c_str() + ign + 8, nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t(1) << (SIGPIPE - 1)), 0u) << out;
}

TEST_P(ProcessTest, StdinPipeAndConcurrentWaiters) {
  auto o = Options({"cat"});
  o.pipe_stdin = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value());
  for (int fd : {(*p)->StdinFd(), (*p)->StdoutFd(), (*p)->StderrFd()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  std::atomic<int> done = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      std::optional<ExitStatus> st = i % 2 ? (*p)->WaitFor(30s) : std::optional((*p)->Wait());
      if (st && st->Success()) ++done;
    });
  }
  EXPECT_FALSE((*p)->WaitFor(20ms).has_value());
  EXPECT_EQ(done, 0);
  ASSERT_EQ(::write((*p)->StdinFd(), "hello", 5), 5);
  (*p)->CloseStdin();
  EXPECT_EQ((*p)->StdinFd(), -1);
  EXPECT_EQ(ReadAll((*p)->StdoutFd()), "hello");
  for (auto& t : waiters) t.join();
  EXPECT_EQ(done, 6);
  EXPECT_TRUE((*p)->Wait().Success());
}

TEST_P(ProcessTest, StartFailuresAreErrorsAndLeaveNoChild) {
  testutil::TempDir tmp("process");
  const std::string& dir = tmp.path();
  ASSERT_TRUE(WriteFileAtomic(dir + "/plain", "#!/bin/sh\necho hi\n", 0644));
  ASSERT_TRUE(WriteFileAtomic(dir + "/noshebang", "echo hi\n", 0755));
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string want;
  };
  const Case cases[] = {
      {{}, "", "exec: no command"},
      {{"/nonexistent/prog"}, "", "fork/exec /nonexistent/prog: no such file or directory"},
      {{dir + "/plain"}, "", "fork/exec " + dir + "/plain: permission denied"},
      {{dir + "/noshebang"}, "", "fork/exec " + dir + "/noshebang: exec format error"},  // no shell fallback
      {{"no-such-program-xyz"}, "", "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
      {{"true"}, dir + "/missing", "chdir " + dir + "/missing: no such file or directory"},
      // A NUL would cut the text short at the system call.
      {{"sh", "-c", std::string("echo a\0; rm x", 14)}, "", "exec: invalid argument: an argument contains a NUL byte"},
      {{"true"}, std::string("/tmp\0/x", 7), "exec: invalid argument: the working folder contains a NUL byte"},
  };
  for (const auto& c : cases) {
    ProcessOptions o = Options(c.argv);
    o.cwd = c.cwd;
    auto p = Process::Start(o);
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
  // Every failed start reaped what it forked.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_P(ProcessTest, OutputToFilesAppends) {
  testutil::TempDir tmp("process");
  const std::string& dir = tmp.path();
  const std::string log = dir + "/out.log";
  ASSERT_TRUE(WriteFileAtomic(log, "old\n", 0600));
  ProcessOptions o = Options({"sh", "-c", "echo out; echo err >&2"});
  o.stdout_mode = o.stderr_mode = ProcessOptions::Output::kFile;
  o.stdout_file = o.stderr_file = log;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ((*p)->StdoutFd(), -1);
  EXPECT_TRUE((*p)->Wait().Success());
  EXPECT_EQ(*ReadFile(log), "old\nout\nerr\n");

  // A missing file is created with mode 0600; a folder that is missing fails the start.
  o.stdout_file = o.stderr_file = dir + "/new.log";
  p = Process::Start(o);
  ASSERT_TRUE(p.has_value());
  (*p)->Wait();
  struct stat st;
  ASSERT_EQ(::stat((dir + "/new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  o.stdout_file = dir + "/no/such.log";
  auto failed = Process::Start(o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "open " + dir + "/no/such.log: no such file or directory");
}

TEST(ProcessSetupTest, ChildSetupRunsInTheChildAndCanRefuse) {
  mode_t parent_umask = ::umask(022);
  ProcessOptions o;
  o.argv = {"sh", "-c", "umask"};
  o.child_setup = [] {
    ::umask(077);
    return 0;
  };
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ReadAll((*p)->StdoutFd()), "0077\n");
  (*p)->Wait();
  EXPECT_EQ(::umask(parent_umask), 022u);  // the parent's own is untouched

  o.child_setup = [] { return EPERM; };
  auto refused = Process::Start(o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "fork/exec /usr/bin/sh: child setup: operation not permitted");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(RunCapturedTest, BothStreamsWholeAndTheStatus) {
  // More than a pipe holds on both streams at once: neither may stall the other.
  ProcessOptions o;
  o.argv = {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; exit 4"};
  o.stdout_mode = ProcessOptions::Output::kNull;  // overridden
  auto c = RunCaptured(o);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->status.code, 4);
  EXPECT_EQ(c->out, std::string(200000, 'o'));
  EXPECT_EQ(c->err, std::string(200000, 'e'));
  o.argv = {"/nonexistent/program"};
  EXPECT_FALSE(RunCaptured(o).has_value());
}

TEST(LookPathTest, FollowsPathAndRefusesRelativeEntries) {
  const char* saved = std::getenv("PATH");
  std::string keep = saved ? saved : "";
  testutil::TempDir tmp("lookpath");
  const std::string& dir = tmp.path();
  ASSERT_TRUE(WriteFileAtomic(dir + "/tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(WriteFileAtomic(dir + "/data", "x", 0644));
  ASSERT_TRUE(MkdirAll(dir + "/sub/tool"));  // a folder of the same name on an earlier entry
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.c_str()), 0);

  struct Case {
    std::string path, name, want;
  };
  const Case cases[] = {
      {dir + "/sub:" + dir, "tool", dir + "/tool"},
      {"/nowhere::" + dir, "tool", "error: exec: \"tool\": cannot run executable found relative to current directory"},
      {".:" + dir, "tool", "error: exec: \"tool\": cannot run executable found relative to current directory"},
      {dir, "data", "error: exec: \"data\": executable file not found in $PATH"},
      {"", "tool", "error: exec: \"tool\": cannot run executable found relative to current directory"},
      {"/nowhere", "./tool", "./tool"},
      {"/nowhere", "./data", "error: exec: \"./data\": stat ./data: permission denied"},
      {"/nowhere", "./missing", "error: exec: \"./missing\": stat ./missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    auto got = LookPath(c.name);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want) << c.path << " " << c.name;
  }
  ::setenv("PATH", keep.c_str(), 1);
  EXPECT_TRUE(LookPath("no-such-program-xyz").error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(HasPrefix(*LookPath("sh"), "/"));
  ASSERT_EQ(::chdir(cwd), 0);
  ::free(cwd);
}

TEST(ExecReplace, RunsTheProgramInThisProcessOrSaysWhyNot) {
  auto missing = ExecReplace("/nonexistent/prog", {"prog"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "exec /nonexistent/prog: No such file or directory");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)ExecReplace("/bin/sh", {"sh", "-c", "[ \"$0\" = two ] && exit 5", "two"});
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(CurrentExecutable, IsThisTestBinary) {
  auto exe = CurrentExecutable();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_TRUE(IsAbsPath(*exe));
  EXPECT_EQ(BaseName(*exe), "base_test");
}

// A contained child adopts what its children orphan, also after they left its session; once it
// has ended, what it left comes to this process (a child subreaper) and EndAdoptedProcesses ends
// it, while the children that Start started stay.
TEST(ProcessTest, OrphansOfAContainedChildAreAdoptedAndEnded) {
  BecomeChildSubreaper();
  // Else what other tests of this process orphan later (a killed group's grandchild) comes here
  // and is taken for a child their starts left behind.
  ScopeExit no_longer([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); });
  ProcessOptions keep;
  keep.argv = {"sleep", "1000"};
  auto kept = Process::Start(keep);
  ASSERT_TRUE(kept);

  ProcessOptions o;
  o.argv = {"/bin/sh", "-c",
            "(setsid sleep 1000 >/dev/null 2>&1 & echo $! > \"$0\"); cut -d' ' -f4 /proc/$(cat \"$0\")/stat; echo $$"};
  testutil::TempDir dir("process");
  o.argv.push_back(dir / "pid");
  o.contain_descendants = true;
  auto run = RunCaptured(o);
  ASSERT_TRUE(run);
  auto lines = Split(TrimSpace(run->out), "\n");
  ASSERT_EQ(lines.size(), 2u) << run->out << run->err;
  EXPECT_EQ(lines[0], lines[1]);  // the orphan's parent was the contained child
  pid_t orphan = std::stoi(*ReadFile(dir / "pid"));

  EndAdoptedProcesses();
  std::string stat = ReadFile("/proc/" + std::to_string(orphan) + "/stat").value_or("");
  EXPECT_EQ(stat, "") << "the orphan is still there";
  EXPECT_FALSE((*kept)->Exited());
  (*kept)->Signal(SIGKILL);
  (*kept)->Wait();
}

// A launcher that never ends its set-up (a mount that hangs) is handed back as started once the
// wait for it is over, to be stopped like any program, and is not started again.
TEST(ProcessTest, ALauncherStuckInItsSetUpIsReturnedToBeStopped) {
  testutil::TempDir dir("process");
  const std::string starts = dir / "starts";
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo start >> \"$0\"; exec sleep 1000", starts};
  o.launch = [](ProcessOptions* opts) -> Result<UniqueFd> {
    UniqueFd gate;
    VYX_ASSIGN_OR_RETURN(UniqueFd read_end, LaunchGate(&gate));
    // The launcher holds the read end and never reads it.
    auto unread = std::make_shared<UniqueFd>(std::move(read_end));
    opts->keep_fds.push_back(unread->get());
    opts->child_setup = [unread]() { return 0; };
    return gate;
  };
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_FALSE((*p)->Exited());
  (*p)->Signal(SIGKILL);
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
  EXPECT_EQ(ReadFile(starts).value_or(""), "start\n");
}

}  // namespace
}  // namespace base
