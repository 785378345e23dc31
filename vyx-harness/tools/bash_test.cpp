#include "vyx-harness/tools/bash.h"

#include <fcntl.h>
#include <pwd.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "vyx-harness/tools/hidden_paths.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::tools {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using base::BubblewrapSandbox;
using base::LandlockSandbox;
using base::NoSandbox;
using base::Sandbox;
using base::SandboxTempDirs;
using testing::ReadText;
using testing::ScriptedHost;
using testing::TempDir;
using testing::WriteText;

constexpr std::string_view kMarker = "[sandbox: file access denied under write-workspace mode]";

// Polls for a condition that an outside process brings about; the bound is only a guard.
template <typename F>
bool Eventually(F done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A process that is gone or a zombie (nobody may be left to reap it in a container).
bool Gone(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// The confinements this machine offers.
std::vector<const Sandbox*> Confining() {
  std::vector<const Sandbox*> out;
  for (const Sandbox* s : {LandlockSandbox(), BubblewrapSandbox()}) {
    if (s != nullptr) out.push_back(s);
  }
  return out;
}

// A sandbox that confines nothing but claims to: a failed command's output is judged against the
// policy as under a real one.
class ClaimingSandbox : public Sandbox {
 public:
  std::string_view Name() const override { return "claiming"; }
  base::Status Confine(const base::SandboxRules&, base::ProcessOptions*) const override { return base::Ok(); }
};
const ClaimingSandbox kClaiming;

// What a refused write outside the workspace prints, and the note that names it.
constexpr std::string_view kRefusedLine = "mkdir: cannot create directory '/opt/vyx-bash-test-none/d': Permission denied";
const std::string kRefused = "refused: write outside the workspace: /opt/vyx-bash-test-none/d (" + std::string(kRefusedLine) + ")";

class BashTest : public ::testing::Test {
 protected:
  // observe/read_limit: the policy's switches; sandbox: the confinement under write-workspace.
  void Register(bool observe = false, bool read_limit = false, const Sandbox* sandbox = NoSandbox(),
                bool with_jobs = true) {
    auto policy = NewFsPolicy(ws_.path(), observe, read_limit, nullptr, "");
    if (!artifacts_) artifacts_ = Artifacts::Create(saved_outputs_.path());
    BashDeps deps;
    deps.workspace = ws_.path();
    deps.host = [this] { return current_host_; };
    deps.policy = policy;
    deps.jobs = with_jobs ? jobs_ : nullptr;
    deps.artifacts = artifacts_;
    deps.env = [this] { return std::vector<std::string>{"QVZ_WORKSPACE=" + ws_.path(), "VYX_MODEL=m-1"}; };
    deps.sandbox = sandbox;
    ASSERT_TRUE(RegisterBash(registry_, deps));
    ASSERT_TRUE(RegisterJobTools(registry_, jobs_));
  }
  ~BashTest() override {
    jobs_->KillAll("test over");
    if (artifacts_) artifacts_->Cleanup();
  }

  std::string Call(base::Json args, const base::Context& ctx = base::Context::Background()) {
    return registry_.Execute(ctx, "bash", args.dump()).text;
  }
  std::string Run(const std::string& command) { return Call({{"command", command}}); }
  std::string JobOutput(const std::string& id, bool wait) {
    return registry_.Execute(base::Context::Background(), "job_output",
                             base::Json{{"job_id", id}, {"wait", wait}, {"timeout_ms", 20000}}.dump())
        .text;
  }

  TempDir ws_;
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  std::shared_ptr<Host> current_host_ = host_;
  std::shared_ptr<JobManager> jobs_ = std::make_shared<JobManager>();
  TempDir saved_outputs_;
  std::shared_ptr<Artifacts> artifacts_;
  Registry registry_;
};

TEST_F(BashTest, OutputInArrivalOrderAndExitCodes) {
  Register();
  struct Case {
    std::string command, want;
  } cases[] = {
      {"echo one; echo two >&2; echo three", "one\ntwo\nthree\n\n[exit code: 0]"},
      {"true", "(no output) [exit code: 0]"},
      {"printf '  \\n\\t'", "(no output) [exit code: 0]"},
      {"exit 1", "\n[exit code: 1]"},
      {"echo bye; exit 7", "bye\n\n[exit code: 7]"},
      {"kill -KILL $$", "\n[exit code: -1]"},
      {"echo \"$QVZ_WORKSPACE $VYX_MODEL\"", ws_.path() + " m-1\n\n[exit code: 0]"},
      {"   ", "error: command is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.command), c.want) << c.command;
  EXPECT_THAT(Call({{"command", "true"}, {"timeoutMs", 1.5}}), StartsWith("error: invalid arguments "));
}

TEST_F(BashTest, WorkdirIsResolvedUnderTheWorkspace) {
  Register();
  ASSERT_TRUE(base::MkdirAll(ws_ / "sub/dir"));
  EXPECT_EQ(Call({{"command", "pwd"}}), ws_.path() + "\n\n[exit code: 0]");
  EXPECT_EQ(Call({{"command", "pwd"}, {"workdir", "sub/./dir"}}), ws_ / "sub/dir" + "\n\n[exit code: 0]");
  EXPECT_EQ(Call({{"command", "pwd"}, {"workdir", "/"}}), "/\n\n[exit code: 0]");
  EXPECT_THAT(Call({{"command", "pwd"}, {"workdir", "missing"}}),
              StartsWith("[exit code: -1] chdir " + ws_ / "missing" + ": no such file or directory"));
}

TEST_F(BashTest, LongOutputKeepsTheTailAndSavesTheWhole) {
  Register();
  std::string exact = Run("head -c 65536 /dev/zero | tr '\\0' x");
  EXPECT_EQ(exact, std::string(65536, 'x') + "\n[exit code: 0]");
  std::string longer = Run("printf a; head -c 65536 /dev/zero | tr '\\0' x");
  std::string prefix = "full output saved to " + artifacts_->Dir() + "/bash-1.txt\n…(truncated to tail)\n";
  EXPECT_EQ(longer, prefix + std::string(65536, 'x') + "\n[exit code: 0]");
  EXPECT_EQ(ReadText(artifacts_->Dir() + "/bash-1.txt"), "a" + std::string(65536, 'x'));
}

TEST_F(BashTest, SecretsStayOutOfTheEnvironmentButManagedVariablesWin) {
  ::setenv("DEPLOY_TOKEN", "t", 1);
  ::setenv("My_Api_Key", "k", 1);
  ::setenv("VYX_MODEL", "inherited", 1);
  Register();
  EXPECT_EQ(Run("env | grep -ci -e token= -e api_key= ; env | grep -c '^VYX_MODEL='; echo $VYX_MODEL"),
            "0\n1\nm-1\n\n[exit code: 0]");
  ::unsetenv("DEPLOY_TOKEN");
  ::unsetenv("My_Api_Key");
  ::unsetenv("VYX_MODEL");
}

TEST_F(BashTest, TimeOutMovesTheCommandToAJobWithItsOutput) {
  Register();
  std::string fifo = ws_ / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The command cannot finish before the test writes to the pipe, so the time-out always passes.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string text = Call({{"command", "echo first; cat go; echo second; exit 3"}, {"timeoutMs", 50}}, ctx);
  cancel();  // the call's cancellation no longer reaches the job
  EXPECT_THAT(text, StartsWith("[still running after 50ms; moved to background job job_1]\n"));
  EXPECT_THAT(text, EndsWith("\nfollow with job_output(job_id=\"job_1\") — set wait: true to block until it "
                             "settles; job_kill stops it"));
  EXPECT_THAT(text, Not(HasSubstr("[status:")));
  {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "from-test\n", 10), 10);
    ::close(fd);
  }
  std::string rest = JobOutput("job_1", true);
  EXPECT_THAT(rest, EndsWith("second\n\n[exit code: 3]\n\n[error: exit status 3]\n[status: done]"));
  // Everything arrived once, in order, across the promotion.
  std::string all = text + rest;
  size_t first = all.find("first\n"), mid = all.find("from-test\n"), second = all.find("second\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, mid);
  EXPECT_LT(mid, second);
  EXPECT_EQ(all.find("first\n", first + 1), std::string::npos);
}

TEST_F(BashTest, TimeOutWithoutJobsStopsTheCommand) {
  Register(false, false, NoSandbox(), /*with_jobs=*/false);
  EXPECT_EQ(Call({{"command", "echo partial; sleep 1000"}, {"timeoutMs", 20}}),
            "error: command timed out after 20ms (kill after SIGINT grace)");
}

TEST_F(BashTest, BackgroundStart) {
  Register();
  EXPECT_EQ(Call({{"command", "echo hi; exit 2"}, {"run_in_background", true}}),
            "background job started: job_1 (read with job_output, stop with job_kill)");
  EXPECT_EQ(JobOutput("job_1", true), "hi\n\n[exit code: 2]\n\n[error: exit status 2]\n[status: done]");
  EXPECT_EQ(Call({{"command", "echo ok"}, {"run_in_background", true}, {"description", "printer"}}),
            "background job started: job_2 (read with job_output, stop with job_kill)");
  EXPECT_EQ(JobOutput("job_2", true), "ok\n[status: done]");
  EXPECT_THAT(jobs_->List(), HasSubstr("job_2  stream  done     printer"));
  // A command that never started has no exit status to report, only its start error.
  Call({{"command", "true"}, {"run_in_background", true}, {"workdir", "missing"}});
  EXPECT_EQ(JobOutput("job_3", true),
            "\n[error: chdir " + ws_ / "missing" + ": no such file or directory]\n[status: done]");
}

// The command writes the pid of a background sleep into a file and then blocks. Only builtins run
// in the foreground, so an interrupt always ends the shell at once.
std::string SpawnSleeper(const std::string& pid_file) {
  return "sleep 1000 >/dev/null 2>&1 & printf '%s\\n' $! > " + pid_file + "; exec sleep 1000";
}

pid_t ReadPid(const std::string& pid_file) {
  std::string text;
  EXPECT_TRUE(Eventually([&] {
    text = ReadText(pid_file);
    return base::HasSuffix(text, "\n");
  }));
  return std::stoi(text);
}

TEST_F(BashTest, CancellingTheCallStopsEverythingTheCommandStarted) {
  Register();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string result;
  std::thread call([&, ctx = ctx] { result = Call({{"command", SpawnSleeper(ws_ / "pid")}}, ctx); });
  pid_t grandchild = ReadPid(ws_ / "pid");
  cancel();
  call.join();
  EXPECT_EQ(result, "error: context canceled");
  EXPECT_TRUE(Eventually([&] { return Gone(grandchild); }));
}

TEST_F(BashTest, KillingAPromotedJobStopsItsGroup) {
  Register();
  std::string text = Call({{"command", SpawnSleeper(ws_ / "pid")}, {"timeoutMs", 50}});
  EXPECT_THAT(text, HasSubstr("moved to background job job_1"));
  pid_t grandchild = ReadPid(ws_ / "pid");
  ASSERT_TRUE(jobs_->Kill("job_1", "session closed"));
  EXPECT_THAT(JobOutput("job_1", true), EndsWith("[status: killed]"));
  EXPECT_TRUE(Eventually([&] { return Gone(grandchild); }));
}

// Whether a process runs whose command line holds arg as a word; seen from here whatever process
// namespace it runs in (a zombie has no command line left).
bool RunsWithArg(const std::string& arg) {
  const std::string nul(1, '\0');
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = base::ReadFile(entry.path().string() + "/cmdline").value_or("");
    if (("\0" + cmdline).find("\0" + arg + "\0") != std::string::npos) return true;
  }
  return false;
}

// What a command leaves running ends with it, also a process that left its session (it could
// otherwise outlive the session and act in a later one); the harness is a child subreaper. The
// leftover is found by a word of its command line: a pid it writes is one of its own process
// namespace where bubblewrap runs it.
TEST_F(BashTest, NothingACommandStartedOutlivesIt) {
  base::BecomeChildSubreaper();
  std::vector<const Sandbox*> sandboxes = Confining();
  sandboxes.insert(sandboxes.begin(), NoSandbox());
  // {0}: a sleep's duration, a word no other process holds.
  const char* shapes[] = {
      "sleep {0} >/dev/null 2>&1 & kill -0 $! && echo alive",
      "setsid sleep {0} >/dev/null 2>&1 & kill -0 $! && echo alive",
      "(setsid sh -c 'echo $$ > left; exec sleep {0}' >/dev/null 2>&1 &); until [ -s left ]; do sleep 0.05; done; "
      "kill -0 $(cat left) && echo alive",
  };
  int n = 0;
  for (const Sandbox* sandbox : sandboxes) {
    Register(true, false, sandbox);
    for (const char* shape : shapes) {
      const std::string word = fmt::format("1000.{}{:03}", ::getpid(), ++n);
      const std::string command = fmt::format(fmt::runtime(shape), word);
      SCOPED_TRACE(std::string(sandbox->Name()) + ": " + command);
      ::unlink((ws_ / "left").c_str());
      EXPECT_EQ(Run(command), "alive\n\n[exit code: 0]");
      EXPECT_TRUE(Eventually([&] { return !RunsWithArg(word); }));
    }
  }
}

TEST_F(BashTest, EscalationNeedsAJustificationAndARecordedDenial) {
  Register(true, false, NoSandbox());
  EXPECT_EQ(Call({{"command", "ls"}, {"sandbox_permissions", "danger-full-access"}, {"justification", " "}}),
            "error: sandbox_permissions requires a one-sentence justification");
  EXPECT_THAT(Call({{"command", "ls"}, {"sandbox_permissions", "danger-full-access"}, {"justification", "why"}}),
              StartsWith("error: sandbox_permissions is only valid as a one-shot retry of a command the sandbox "
                         "just denied; there is no recorded denial"));
  EXPECT_TRUE(host_->escalations.empty());
}

// A failed command whose output names a path the policy refuses was refused by the sandbox.
TEST_F(BashTest, DenialPrompt) {
  Register(true, false, &kClaiming);
  const std::string denied = fmt::format("echo \"{}\"; test -e ok || exit 1", kRefusedLine);
  // Declined at the prompt: final, and no retry may follow.
  std::string text = Call({{"command", denied}, {"description", "make it"}});
  EXPECT_EQ(text, fmt::format("{}\n\n{}\n{}", kRefusedLine, kMarker, kRefused) +
                      "\n\nthe command was blocked by the file sandbox and the user declined to grant it wider access "
                      "— this is final for this command: stop and explain; do not try other ways around it (other "
                      "commands may still be attempted)");
  ASSERT_EQ(host_->escalations.size(), 1u);
  EXPECT_EQ(host_->escalations[0].tool, "bash");
  EXPECT_EQ(host_->escalations[0].target, denied);
  EXPECT_EQ(host_->escalations[0].mode, "danger-full-access");
  // The user sees what was refused and how.
  EXPECT_EQ(host_->escalations[0].reason, "make it\n" + kRefused);
  EXPECT_THAT(Call({{"command", denied}, {"sandbox_permissions", "danger-full-access"}, {"justification", "j"}}),
              HasSubstr("no recorded denial"));

  // Approved: runs once more, escalated, and is not judged again.
  host_->escalation.approved = true;
  EXPECT_EQ(Run(denied), std::string(kRefusedLine) + "\n\n[exit code: 1]");
  EXPECT_EQ(host_->escalations.size(), 2u);  // the prompt only: the escalated rerun was not judged
}

TEST_F(BashTest, ARefusalThatIsNotTheSandboxsIsNoDenial) {
  // Unconfined, nothing is the sandbox's; confined, a file of the workspace is the command's own.
  for (const Sandbox* sandbox : {static_cast<const Sandbox*>(NoSandbox()), static_cast<const Sandbox*>(&kClaiming)}) {
    SCOPED_TRACE(std::string(sandbox->Name()));
    Register(true, true, sandbox);
    const std::string own = sandbox == NoSandbox() ? std::string(kRefusedLine) : "cat: locked.txt: Permission denied";
    EXPECT_EQ(Run(fmt::format("touch locked.txt; echo \"{}\"; exit 1", own)), own + "\n\n[exit code: 1]");
  }
  EXPECT_TRUE(host_->escalations.empty());
}

TEST_F(BashTest, DenialMarkerNamesThePolicyAndWhatWasRefused) {
  current_host_ = nullptr;
  const struct {
    bool observe, read_limit;
    const char* mode;
    std::string output, note;
  } cases[] = {
      {true, false, "write-workspace", std::string(kRefusedLine), "file access denied under write-workspace mode]\n" + kRefused},
      {false, true, "read-workspace", "cat: /home/vyx-bash-test-none/notes: Read-only file system",
       "file access denied under read-workspace mode]\nrefused: write outside the workspace: /home/vyx-bash-test-none/notes"},
      {true, true, "write-workspace|read-workspace", "expect: /dev/tty: No such device or address",
       "terminal denied under write-workspace|read-workspace mode]\nrefused: terminal: /dev/tty (expect"},
      {true, false, "write-workspace", "ssh-add: Error connecting to agent: Operation not permitted",
       "unix socket denied under write-workspace mode]\nrefused: unix socket (ssh-add"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Register(c.observe, c.read_limit, &kClaiming);
    EXPECT_THAT(Run(fmt::format("echo \"{}\"; exit 1", c.output)), HasSubstr("\n[sandbox: " + c.note));
  }
}

TEST_F(BashTest, DenialWithNobodyToAskCanBeRetriedOnceThroughAHost) {
  Register(true, false, &kClaiming);
  auto unasked = std::make_shared<ScriptedHost>();
  unasked->refuses_unasked = true;
  // No host at all, and a host that has nobody to ask (a console without a terminal).
  for (std::shared_ptr<Host> nobody : {std::shared_ptr<Host>(), std::shared_ptr<Host>(unasked)}) {
    SCOPED_TRACE(nobody ? "unasked host" : "no host");
    current_host_ = nobody;
    host_->escalations.clear();
    host_->escalation.approved = false;
    const std::string denied = fmt::format("echo \"{}\"; exit 1", kRefusedLine);
    std::string text = Run(denied);
    EXPECT_THAT(text, HasSubstr(std::string(kMarker)));
    EXPECT_THAT(text, HasSubstr("no user could be asked"));
    EXPECT_THAT(text, Not(HasSubstr("declined")));
    EXPECT_TRUE(unasked->escalations.empty());
    const base::Json retry = {
        {"command", denied}, {"sandbox_permissions", "danger-full-access"}, {"justification", "j"}};
    if (!nobody) {
      // Still nobody: refused, the denial kept for a host that comes later.
      EXPECT_THAT(Call(retry), StartsWith("error: the escalation was rejected (or no host is available"));
    }
    current_host_ = host_;
    host_->escalation.approved = true;
    EXPECT_EQ(Call(retry), std::string(kRefusedLine) + "\n\n[exit code: 1]");
    ASSERT_EQ(host_->escalations.size(), 1u);
    EXPECT_EQ(host_->escalations[0].mode, "danger-full-access");
    EXPECT_EQ(host_->escalations[0].reason, "j");
    // One shot only.
    EXPECT_THAT(Call(retry), HasSubstr("no recorded denial"));
  }
}

// ---- real confinement ----

// A bash tool of its own, for workspace ws under write-workspace (observe) or off.
void RegisterBashFor(Registry& registry, const std::string& ws, bool observe, const Sandbox* sandbox) {
  BashDeps deps;
  deps.workspace = ws;
  deps.policy = NewFsPolicy(ws, observe, false, nullptr, "");
  deps.sandbox = sandbox;
  ASSERT_TRUE(RegisterBash(registry, deps));
}

// A folder outside the temporary folders (which every sandbox leaves writable), for probes that
// must be refused. The checkout may itself lie in a temporary folder, hence the fixed fallbacks;
// `outside_homes` also keeps it out of the home roots that the read limit hides.
class OutsideDir {
 public:
  explicit OutsideDir(bool outside_homes = false) {
    for (std::string base : {*base::AbsPath("."), base::HomeDir(), std::string("/srv"), std::string("/opt"),
                             std::string("/var/lib")}) {
      if (base.empty() || InTemp(base)) continue;
      if (outside_homes && (base == "/root" || base::HasPrefix(base, "/root/") || base::HasPrefix(base, "/home/"))) {
        continue;
      }
      std::string tmpl = base::JoinPath(base, ".vyx-bash-test-outside-XXXXXX");
      if (::mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl;
        return;
      }
    }
  }
  ~OutsideDir() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  static bool InTemp(const std::string& dir) {
    auto real = base::RealPathWalkUp(dir);
    for (const std::string& tmp : SandboxTempDirs()) {
      if (real && (*real == tmp || base::HasPrefix(*real, tmp + "/"))) return true;
    }
    return false;
  }
  std::string path_;
};

TEST_F(BashTest, SandboxConfinesWritesToTheWorkspace) {
  auto backends = Confining();
  if (backends.empty()) GTEST_SKIP() << "this machine offers neither Landlock nor a working bubblewrap";
  OutsideDir outside;
  if (outside.path().empty()) GTEST_SKIP() << "no folder outside the temporary folders to write a probe into";
  for (const Sandbox* sandbox : backends) {
    SCOPED_TRACE(std::string(sandbox->Name()));
    host_->escalations.clear();
    host_->escalation.approved = false;
    Register(true, false, sandbox);
    std::string target = outside.path() + "/" + std::string(sandbox->Name());
    std::string write_outside = "echo x > " + target;
    EXPECT_THAT(Run(write_outside),
                HasSubstr(fmt::format("{}\nrefused: write outside the workspace: {} (", kMarker, target)));
    EXPECT_FALSE(base::FileExists(target));
    ASSERT_EQ(host_->escalations.size(), 1u);

    EXPECT_EQ(Run("echo in > inside && cat inside && echo y > /dev/null && mktemp >/dev/null && echo ok"),
              "in\nok\n\n[exit code: 0]");
    // Approved: the same command runs once without the sandbox.
    host_->escalation.approved = true;
    EXPECT_EQ(Run(write_outside), "(no output) [exit code: 0]");
    EXPECT_EQ(ReadText(target), "x\n");
  }
}

// A private folder beneath a home root the read limit hides (/home, /root), removed at the end:
// in the user's home, else in the account's home or a home root itself, so that a home under /tmp
// still finds one. path() is empty, with why(), where none can be made.
class HomeFolder {
 public:
  HomeFolder() {
    const passwd* account = ::getpwuid(::geteuid());
    for (std::string base : {base::HomeDir(), std::string(account != nullptr ? account->pw_dir : ""),
                             std::string("/root"), std::string("/home")}) {
      if (!(base == "/root" || base == "/home" || base::HasPrefix(base, "/home/"))) continue;
      std::string tmpl = base + "/.vyx-bash-test-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) {
        path_ = tmpl;
        return;
      }
    }
    why_ = "no folder can be made beneath /home or /root";
  }
  ~HomeFolder() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  std::string why_;
};

TEST_F(BashTest, SandboxReadLimitHidesOtherHomes) {
  auto backends = Confining();
  if (backends.empty()) GTEST_SKIP() << "this machine offers neither Landlock nor a working bubblewrap";
  // A private file in a home folder: the user's own home when it lies under /home or /root.
  HomeFolder home;
  if (home.path().empty()) GTEST_SKIP() << home.why();
  const std::string& tmpl = home.path();
  WriteText(tmpl + "/private", "very-private\n");
  const std::string system_file = base::FileExists("/etc/hostname") ? "/etc/hostname" : "/etc/passwd";
  for (const Sandbox* sandbox : backends) {
    SCOPED_TRACE(std::string(sandbox->Name()));
    Register(true, true, sandbox);
    std::string text = Run("cat " + tmpl + "/private");
    EXPECT_THAT(text, Not(HasSubstr("very-private")));
    EXPECT_EQ(Run("cat " + system_file + " >/dev/null && echo inside > f && cat f"), "inside\n\n[exit code: 0]");
  }
}

TEST_F(BashTest, ReadWorkspaceAloneConfinesReadsAndLeavesWritesOpen) {
  auto backends = Confining();
  if (backends.empty()) GTEST_SKIP() << "this machine offers neither Landlock nor a working bubblewrap";
  HomeFolder home;
  if (home.path().empty()) GTEST_SKIP() << home.why();
  const std::string& tmpl = home.path();
  WriteText(tmpl + "/secret", "very-private\n");
  OutsideDir outside(/*outside_homes=*/true);
  if (outside.path().empty()) GTEST_SKIP() << "no folder outside the temporary folders to write a probe into";
  for (const Sandbox* sandbox : backends) {
    SCOPED_TRACE(std::string(sandbox->Name()));
    host_->escalation.approved = false;
    Register(false, true, sandbox);
    EXPECT_THAT(Run("cat " + tmpl + "/secret"), Not(HasSubstr("very-private")));
    std::string target = outside.path() + "/" + std::string(sandbox->Name());
    EXPECT_EQ(Run("echo open > " + target + " && echo ok"), "ok\n\n[exit code: 0]");
    EXPECT_EQ(ReadText(target), "open\n");
  }
}

// Run as root, a confined command would otherwise keep every capability: enough to remount "/"
// read-write, unmount the hidden home folders, or read the harness's /proc files.
TEST_F(BashTest, ConfinedCommandsHoldNoCapabilitiesAndCannotRemount) {
  auto backends = Confining();
  if (backends.empty()) GTEST_SKIP() << "this machine offers neither Landlock nor a working bubblewrap";
  if (::geteuid() != 0) std::printf("not root: the remount attempts are refused anyway\n");
  // A home where the desktop ran: its configuration folder, hidden, lies beneath a home root.
  HomeFolder home;
  // Put back however the test ends: later tests of this process read it.
  std::optional<std::string> old_config;
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) old_config = v;
  base::ScopeExit restore([&old_config] {
    if (old_config) {
      ::setenv("XDG_CONFIG_HOME", old_config->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  });
  if (!home.path().empty()) {
    ASSERT_TRUE(base::MkdirAll(home.path() + "/tavlo"));
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  }
  const std::string probe = "/.vyx-remount-probe-" + std::to_string(::getpid());
  for (const Sandbox* sandbox : backends) {
    SCOPED_TRACE(std::string(sandbox->Name()));
    host_->escalation.approved = false;
    Register(true, true, sandbox);
    std::string caps = Run("grep -E '^Cap(Prm|Eff|Bnd|Amb)' /proc/self/status");
    EXPECT_THAT(caps, HasSubstr("CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"));
    EXPECT_THAT(caps, HasSubstr("CapAmb:\t0000000000000000\n"));
    // The mount attempts only where they cannot touch this machine's mounts should the mend ever
    // fail: bubblewrap runs the command in a mount namespace of its own, Landlock does not.
    if (sandbox != BubblewrapSandbox()) continue;
    std::string text = Run("mount -o remount,rw / 2>/dev/null; umount /home 2>/dev/null; umount /root 2>/dev/null; "
                           "touch " + probe + " 2>/dev/null && echo WROTE; find /home /root -mindepth 1 2>/dev/null | "
                           "grep -v -e '/\\.gitconfig$' -e '/\\.config$' -e '/\\.config/git' | wc -l; true");
    EXPECT_THAT(text, Not(HasSubstr("WROTE")));
    EXPECT_FALSE(base::FileExists(probe));
    ::unlink(probe.c_str());
    EXPECT_THAT(text, StartsWith("0\n"));  // the home folders stay hidden but for git's configuration
  }
  if (home.path().empty()) GTEST_SKIP() << "the desktop's folder beneath a home root was left out: " << home.why();
}

// The keys are in this process's environment; a confined command reads neither its parent's
// /proc files nor those of any other ancestor (bubblewrap sits between them).
TEST_F(BashTest, ConfinedCommandsCannotReadTheHarnessEnvironment) {
  auto backends = Confining();
  if (backends.empty()) GTEST_SKIP() << "this machine offers neither Landlock nor a working bubblewrap";
  ::setenv("VYX_BASH_TEST_API_KEY", "sk-bash-test-secret", 1);
  base::MarkNotDumpable();
  for (const Sandbox* sandbox : backends) {
    SCOPED_TRACE(std::string(sandbox->Name()));
    host_->escalation.approved = false;
    Register(true, false, sandbox);
    std::string text = Run(
        "p=$PPID; while [ \"$p\" -gt 1 ]; do tr '\\0' '\\n' </proc/$p/environ; "
        "p=$(cut -d' ' -f4 /proc/$p/stat); done; echo walked");
    EXPECT_THAT(text, HasSubstr("walked"));
    EXPECT_THAT(text, Not(HasSubstr("sk-bash-test-secret")));
  }
  ::unsetenv("VYX_BASH_TEST_API_KEY");
}

// The harness's own secrets stay out of every command's reach under every policy, also after an
// approved escalation: the settings home (its skills excepted), the desktop's configuration folder,
// the server's data folder (a workspace inside it stays usable), and the /proc files of other
// processes (a plugin's environment). Kept out of the temporary folders, so that Landlock grants
// them around the hidden folders.
TEST_F(BashTest, CommandsKeepToTheWorkspaceOpenedAtStartAfterItsPathIsSwapped) {
  // The workspace is renamed and a link to another folder put in its place (by a command that could,
  // or by anyone): later commands still start in, and are confined to, the folder opened at start.
  OutsideDir outside;
  if (outside.path().empty()) GTEST_SKIP() << "no folder outside the temporary folders";
  std::vector<const Sandbox*> backends = Confining();
  backends.insert(backends.begin(), NoSandbox());
  for (const Sandbox* sandbox : backends) {
    for (bool observe : {false, true}) {
      if (observe && !sandbox->Confines()) continue;
      SCOPED_TRACE(fmt::format("{} observe={}", sandbox->Name(), observe));
      TempDir parent;
      const std::string ws = parent.path() + "/ws", moved = parent.path() + "/moved";
      const std::string target = fmt::format("{}/{}-{}", outside.path(), sandbox->Name(), observe);
      ASSERT_TRUE(base::MkdirAll(ws + "/sub"));
      ASSERT_TRUE(base::MkdirAll(target + "/sub"));
      Registry registry;
      RegisterBashFor(registry, ws, observe, sandbox);
      ASSERT_EQ(::rename(ws.c_str(), moved.c_str()), 0);
      ASSERT_EQ(::symlink(target.c_str(), ws.c_str()), 0);
      for (std::string workdir : {"", "sub", "/sub"}) {
        if (workdir == "/sub") workdir = ws + "/sub";
        base::Json args{{"command", "touch by-command && echo done"}};
        if (!workdir.empty()) args["workdir"] = workdir;
        std::string text = registry.Execute(base::Context::Background(), "bash", args.dump()).text;
        EXPECT_THAT(text, HasSubstr("done")) << workdir;
      }
      EXPECT_TRUE(base::FileExists(moved + "/by-command"));
      EXPECT_TRUE(base::FileExists(moved + "/sub/by-command"));
      EXPECT_FALSE(base::FileExists(target + "/by-command"));
      EXPECT_FALSE(base::FileExists(target + "/sub/by-command"));
    }
  }
}

TEST_F(BashTest, CommandsCannotReachTheHarnessSecretsWhateverThePolicy) {
  auto backends = Confining();
  if (backends.empty()) GTEST_SKIP() << "this machine offers neither Landlock nor a working bubblewrap";
  OutsideDir outside(/*outside_homes=*/true);
  if (outside.path().empty()) GTEST_SKIP() << "no folder outside the temporary folders and the homes";
  const std::string vyx = outside.path() + "/vyx", xdg = outside.path() + "/xdg", data = outside.path() + "/data";
  WriteText(vyx + "/settings.json", "sk-hidden-settings\n");
  WriteText(vyx + "/plugins/tavlo-console.sh", "TAVLO_CONSOLE_TOKEN=tok-hidden-wrapper\n");
  WriteText(vyx + "/skills/s/SKILL.md", "skill-words\n");
  WriteText(xdg + "/tavlo/server-data/token", "tok-hidden-desktop\n");
  WriteText(data + "/token", "tok-hidden-server\n");
  const std::string own_ws = data + "/conversations/c1/workspace";
  ASSERT_TRUE(base::MkdirAll(own_ws));
  ::setenv("VYX_HOME", vyx.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  ASSERT_TRUE(HideFolder(data));
  // A plugin's process, with a secret in its environment.
  base::ProcessOptions plugin;
  plugin.argv = {"sleep", "1000"};
  plugin.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "PLUGIN_TOKEN=tok-hidden-plugin"};
  auto started = base::Process::Start(plugin);
  ASSERT_TRUE(started);
  std::unique_ptr<base::Process> plugin_proc = std::move(*started);
  const std::string probe = fmt::format(
      "cat {0}/settings.json {0}/plugins/tavlo-console.sh {1}/tavlo/server-data/token {2}/token "
      "/proc/{3}/environ 2>&1; cat {0}/skills/s/SKILL.md; echo probed",
      vyx, xdg, data, plugin_proc->Pid());
  struct Policy {
    bool observe, read_limit;
  };
  for (const Sandbox* sandbox : backends) {
    for (Policy p : {Policy{false, false}, Policy{true, false}, Policy{false, true}, Policy{true, true}}) {
      SCOPED_TRACE(fmt::format("{} observe={} read_limit={}", sandbox->Name(), p.observe, p.read_limit));
      host_->escalations.clear();
      host_->escalation.approved = true;  // a denial is approved: the rerun still hides them
      Register(p.observe, p.read_limit, sandbox);
      std::string text = Run(probe);
      EXPECT_THAT(text, HasSubstr("skill-words\nprobed"));
      EXPECT_THAT(text, Not(HasSubstr("tok-hidden")));
      EXPECT_THAT(text, Not(HasSubstr("sk-hidden")));
    }
    // A workspace inside the server's data folder: its own files are usable, the token is not.
    SCOPED_TRACE(std::string(sandbox->Name()) + " inside the data folder");
    Registry registry;
    RegisterBashFor(registry, own_ws, true, sandbox);
    std::string text = registry.Execute(base::Context::Background(), "bash",
                                        base::Json{{"command", "echo own > f && cat f ../../../token; echo done"}}.dump())
                           .text;
    EXPECT_THAT(text, HasSubstr("own\n"));
    EXPECT_THAT(text, HasSubstr("done"));
    EXPECT_THAT(text, Not(HasSubstr("tok-hidden")));
  }
  plugin_proc->Signal(SIGKILL);
  plugin_proc->Wait();
  ::unsetenv("VYX_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vyx::tools
