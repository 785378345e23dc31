// The tavlo program as a process: the relaunch wait, the dispatch of its forms, and the window
// program the launcher execs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "tavlo/tests/support.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::TempDir;

struct Outcome {
  pid_t pid = 0;
  int code = -1;
  std::string err;
  double seconds = 0;
};

class StartupTest : public ::testing::Test {
 protected:
  // Runs tavlo with this test's HOME and XDG_CONFIG_HOME.
  // program: a path of the build tree, or an absolute path.
  Outcome Tavlo(std::vector<std::string> args, const std::string& program = "tavlo/tavlo", const std::string& cwd = "") {
    base::ProcessOptions o;
    o.argv = {program.starts_with("/") ? program : tavlo::testing::BuiltProgram(program)};
    o.cwd = cwd;
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    // The folders set below replace the caller's (the first entry of a name is the one that counts).
    for (const std::string& e : base::Environ()) {
      bool replaced = e.starts_with("HOME=") || e.starts_with("XDG_CONFIG_HOME=");
      if (!replaced && !e.starts_with("DISPLAY=") && !e.starts_with("WAYLAND_DISPLAY=")) env.push_back(e);
    }
    env.push_back("HOME=" + tmp_ / "home");
    env.push_back("XDG_CONFIG_HOME=" + tmp_ / "xdg");
    env.push_back("PATH=" + (path_.empty() ? std::string() : path_ + ":") + "/usr/bin:/bin");
    o.env = env;
    o.stdout_mode = base::ProcessOptions::Output::kNull;
    o.stderr_mode = base::ProcessOptions::Output::kFile;
    o.stderr_file = tmp_ / "stderr";
    (void)base::RemoveAll(tmp_ / "stderr");
    auto t0 = std::chrono::steady_clock::now();
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    if (!p) return {};
    Outcome r;
    r.pid = (*p)->Pid();
    r.code = (*p)->Wait().code;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.err = base::ReadFile(tmp_ / "stderr").value_or("");
    return r;
  }
  std::vector<std::string> LogLines() {
    auto text = base::ReadFile(tmp_ / "xdg/tavlo/update-relaunch.log");
    if (!text) return {};
    auto lines = base::Split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  TempDir tmp_;
  std::string path_;  // a folder put first on PATH
};

// A process id that has certainly ended: a child that was reaped.
pid_t EndedPid() {
  base::ProcessOptions o;
  o.argv = {"true"};
  auto p = base::Process::Start(o);
  pid_t pid = (*p)->Pid();
  (*p)->Wait();
  return pid;
}

TEST_F(StartupTest, RelaunchWaitForAnEndedProcess) {
  ASSERT_TRUE(base::MkdirAll(tmp_ / "xdg/tavlo"));
  pid_t ended = EndedPid();
  Outcome r = Tavlo({"--wait-pid=" + std::to_string(ended)});
  EXPECT_GE(r.seconds, 0.9);  // a lower bound only: a loaded machine makes any upper bound lie
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY-MM-DD HH:MM:SS pid=N wait-old=M wait", then "go" about 1 s later.
  auto second_of_day = [](const std::string& line) {
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    return std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 + std::stoi(line.substr(17, 2));
  };
  const std::string self = " pid=";
  EXPECT_EQ(lines[0].substr(19, 5), self);
  EXPECT_TRUE(lines[0].ends_with(" wait-old=" + std::to_string(ended) + " wait")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" wait-old=" + std::to_string(ended) + " go")) << lines[1];
  int apart = (second_of_day(lines[1]) - second_of_day(lines[0]) + 86400) % 86400;
  EXPECT_TRUE(apart == 1 || apart == 2) << lines[0] << " / " << lines[1];
  struct stat st;
  ASSERT_EQ(::stat((tmp_ / "xdg/tavlo/update-relaunch.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StartupTest, RelaunchWaitForAProcessThatNeverEnds) {
  ASSERT_TRUE(base::MkdirAll(tmp_ / "xdg/tavlo"));
  Outcome r = Tavlo({"console-shim", "--wait-pid=" + std::to_string(::getpid())});
  EXPECT_GE(r.seconds, 15.9);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" wait")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" go")) << lines[1];
}

TEST_F(StartupTest, InvalidWaitFormsReturnAtOnceWithoutALine) {
  ASSERT_TRUE(base::MkdirAll(tmp_ / "xdg/tavlo"));
  const std::string valid = "--wait-pid=" + std::to_string(::getpid());
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--wait-pid=0"}, {"--wait-pid=-4"}, {"--wait-pid=abc"}, {"--wait-pid="}, {"--wait-pid=x", valid}}) {
    Outcome r = Tavlo(args);
    EXPECT_EQ(r.code, 1) << args[0];
  }
  // No "wait" line: the refused forms never began the wait (a valid one writes it first).
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(StartupTest, WithoutTheFolderTheWaitWritesNoLine) {
  Outcome r = Tavlo({"console-shim", "--wait-pid=" + std::to_string(EndedPid())});
  EXPECT_GE(r.seconds, 0.9);
  EXPECT_FALSE(base::FileExists(tmp_ / "xdg/tavlo"));  // neither created nor taken over by the wait
}

TEST_F(StartupTest, DispatchOfTheForms) {
  Outcome shim = Tavlo({"console-shim"});
  EXPECT_EQ(shim.code, 2);
  EXPECT_NE(shim.err.find("console-shim <mcp-endpoint>"), std::string::npos) << shim.err;
  Outcome relay = Tavlo({"console-shim", "http://127.0.0.1:1/mcp"});  // empty input: done at once
  EXPECT_EQ(relay.code, 0);
  EXPECT_FALSE(base::FileExists(tmp_ / "xdg/tavlo"));  // no services, no settings

  // test-serve with a flag it does not know ends at once (its own tests run it for real).
  Outcome serve = Tavlo({"test-serve", "-bogus"});
  EXPECT_EQ(serve.code, 1);
  EXPECT_NE(serve.err.find("flag provided but not defined: -bogus"), std::string::npos) << serve.err;

  // Another letter case is the windowed form; without a display it says so in one line, before
  // anything else (the release form would otherwise try its harness download first).
  ::setenv("TAVLO_RELEASE_HARNESS_BASE", "http://127.0.0.1:1/vyx-harness", 1);
  Outcome window = Tavlo({"Console-Shim"}, "tavlo/release/tavlo");
  EXPECT_EQ(window.code, 1);
  EXPECT_NE(window.err.find("无法打开图形显示"), std::string::npos) << window.err;
  EXPECT_EQ(std::count(window.err.begin(), window.err.end(), '\n'), 1) << window.err;
  EXPECT_FALSE(base::FileExists(tmp_ / "xdg/tavlo"));
}

// The launcher's link closure holds no GTK or WebKit library: console-shim, which every vyxh with
// the desktop's plugin starts, would load and relocate them all.
TEST_F(StartupTest, LaunchersLinkNoWindowLibraries) {
  for (const std::string program : {"tavlo/tavlo", "tavlo/release/tavlo"}) {
    base::ProcessOptions o;
    o.argv = {"ldd", tavlo::testing::BuiltProgram(program)};
    auto ldd = base::RunCaptured(o);
    ASSERT_TRUE(ldd) << ldd.error().Message();
    ASSERT_EQ(ldd->status.code, 0) << ldd->err;
    EXPECT_NE(ldd->out.find("libc.so"), std::string::npos) << ldd->out;
    EXPECT_EQ(ldd->out.find("libgtk"), std::string::npos) << program << ":\n" << ldd->out;
    EXPECT_EQ(ldd->out.find("libwebkit"), std::string::npos) << program << ":\n" << ldd->out;
  }
}

// A copy of the launcher in a folder of its own, with window as its window program ("" for none,
// else the file's content and mode).
std::string LauncherIn(const std::string& dir, const std::string& window, mode_t mode = 0755) {
  const std::string launcher = dir + "/tavlo";
  EXPECT_TRUE(base::MkdirAll(dir));
  EXPECT_TRUE(base::WriteFileAtomic(launcher, *base::ReadFile(tavlo::testing::BuiltProgram("tavlo/tavlo")), 0755));
  if (!window.empty()) {
    EXPECT_TRUE(base::WriteFileAtomic(dir + "/tavlo-window", window, mode));
  }
  return launcher;
}

TEST_F(StartupTest, TheWindowFormExecsTheWindowProgramBesideTheLauncher) {
  // The window program notes its process id, its name and its arguments.
  const std::string launcher = LauncherIn(tmp_ / "app", "#!/bin/sh\necho \"$$ $0 $*\" > \"${0%/*}/ran\"\nexit 7\n");
  Outcome r = Tavlo({"Console-Shim", "--wait-pid=0", "two words"}, launcher);
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.err, "");
  // The same process (the launcher is replaced, not a parent left waiting), the same arguments.
  EXPECT_EQ(base::ReadFile(tmp_ / "app/ran").value_or(""),
            std::to_string(r.pid) + " " + tmp_ / "app/tavlo-window" + " Console-Shim --wait-pid=0 two words\n");
}

TEST_F(StartupTest, HelpIsAnsweredWithoutTheWindow) {
  const std::string launcher = LauncherIn(tmp_ / "app", "#!/bin/sh\ntouch \"${0%/*}/ran\"\nexit 7\n");
  for (const std::string word : {"--help", "-h", "help"}) {
    Outcome r = Tavlo({word}, launcher);
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.err, "") << word;
    EXPECT_FALSE(base::FileExists(tmp_ / "app/ran")) << word;
  }
}

TEST_F(StartupTest, AWindowProgramThatCannotRunIsOneLineAndStatus1) {
  // Window programs elsewhere are never taken: on PATH and in the working folder.
  const std::string planted = "#!/bin/sh\ntouch \"" + tmp_ / "planted-ran" + "\"\n";
  ASSERT_TRUE(base::MkdirAll(tmp_ / "bin"));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "bin/tavlo-window", planted, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ / "tavlo-window", planted, 0755));
  path_ = tmp_ / "bin";
  struct Case {
    std::string name, window;
    mode_t mode;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{"missing", "", 0, "No such file or directory"},
                                         {"not executable", "#!/bin/sh\n", 0644, "Permission denied"},
                                         {"not a program", "garbage", 0755, "Exec format error"}}) {
    const std::string launcher = LauncherIn(tmp_ / c.name, c.window, c.mode);
    Outcome r = Tavlo({}, launcher, tmp_.path());
    EXPECT_EQ(r.code, 1) << c.name;
    // After the logger's "YYYY/MM/DD HH:MM:SS ".
    EXPECT_EQ(r.err.substr(std::min<size_t>(20, r.err.size())),
              "无法启动窗口程序: exec " + tmp_ / c.name + "/tavlo-window: " + c.reason + "\n")
        << c.name;
  }
  EXPECT_FALSE(base::FileExists(tmp_ / "planted-ran"));
}

}  // namespace
}  // namespace tavlo
