/*
 * Checks the sandbox at two levels: the text and path lists it computes, compared as values, and
 * what a shell command can really reach once it is confined. The latter goes through RunConfined,
 * which returns setup failures as text too, so those tests look for a closing "ran" before they
 * trust that something was denied. Tests that depend on Landlock skip themselves where the kernel
 * lacks it.
 */
#include "vyx-harness/tools/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::tools {
namespace {

TEST(SandboxProfileTest, WritesConfinedAndReadsLimitedOnRequest) {
  testing::TempDir dir;
  // The workspace is a link with a double quote in its name, so one path covers two rules: the
  // quote must come out as \" in the profile, and both the link and the folder it resolves to must
  // be listed.
  std::string ws = dir / "ws\"q";
  ASSERT_TRUE(base::MkdirAll(dir / "real"));
  ASSERT_EQ(::symlink((dir / "real").c_str(), ws.c_str()), 0);
  const std::string quoted = "\"" + dir.path() + "/ws\\\"q\"";
  const std::string real = "\"" + dir.path() + "/real\"";
  const std::string writes =
      "\n(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write*\n  (subpath " + quoted +
      ")\n  (subpath " + real +
      ")\n  (subpath \"/private/tmp\")\n  (subpath \"/tmp\")\n  (subpath \"/var/folders\")\n  (literal "
      "\"/dev/null\"))\n";
  EXPECT_EQ(SandboxProfile(ws, false), writes);
  // The read part comes after the write part and denies the home folders before it allows the
  // workspace again, so a workspace below one of them stays readable.
  EXPECT_EQ(SandboxProfile(ws, true), writes +
                                          "\n(deny file-read*\n  (subpath \"/Users\")\n  (subpath \"/root\")\n  "
                                          "(subpath \"/home\"))\n(allow file-read*\n  (subpath " +
                                          quoted + ")\n  (subpath " + real + "))\n");
  // read-workspace alone: only the read part.
  EXPECT_EQ(SandboxProfile(ws, true, false),
            "\n(version 1)\n(allow default)\n\n(deny file-read*\n  (subpath \"/Users\")\n  (subpath \"/root\")\n  "
            "(subpath \"/home\"))\n(allow file-read*\n  (subpath " + quoted + ")\n  (subpath " + real + "))\n");
  // A workspace that does not resolve is used as it is for both paths.
  EXPECT_NE(SandboxProfile("/no/such/ws", false).find("(subpath \"/no/such/ws\")\n  (subpath \"/no/such/ws\")"),
            std::string::npos);
}

TEST(SandboxTest, ReadableBeneathLeavesOutHiddenFoldersAlsoBehindLinks) {
  testing::TempDir dir;
  const std::string r = dir.path();
  for (const char* sub : {"a", "b/home/x", "b/other"}) ASSERT_TRUE(base::MkdirAll(r + "/" + sub));
  // The hidden "home" is a link into "b"; "c" links into it; "d" is an ordinary link; "e" leads to
  // "/", which holds the hidden folder: no link is granted, nor walked into.
  ASSERT_EQ(::symlink((r + "/b/home").c_str(), (r + "/home").c_str()), 0);
  ASSERT_EQ(::symlink((r + "/b/home/x").c_str(), (r + "/c").c_str()), 0);
  ASSERT_EQ(::symlink((r + "/a").c_str(), (r + "/d").c_str()), 0);
  ASSERT_EQ(::symlink("/", (r + "/e").c_str()), 0);
  // "b" cannot be granted whole because the hidden link resolves to b/home, so its remaining child
  // b/other stands in for it. "a" holds nothing hidden and is granted as one entry. The hidden
  // path that does not exist changes nothing.
  EXPECT_EQ(SandboxReadableBeneath(r, {r + "/home", r + "/missing"}),
            (std::vector<std::string>{r + "/a", r + "/b/other"}));

  // The top folders differ between machines, so two expected members are asked for and then the
  // absence of the hidden ones.
  std::vector<std::string> system = SandboxReadableBeneath("/", {"/Users", "/root", "/home"});
  EXPECT_THAT(system, ::testing::IsSupersetOf({"/etc", "/usr"}));
  for (const std::string& path : system) {
    EXPECT_FALSE(path == "/home" || path == "/root" || base::HasPrefix(path, "/home/")) << path;
  }
}

// Runs COMMAND in dir under sandbox with rules; its combined output.
std::string RunConfined(const Sandbox& sandbox, SandboxRules rules, const std::string& dir, const std::string& command) {
  base::ProcessOptions options;
  options.argv = {"bash", "-c", command};
  options.cwd = dir;
  options.new_session = true;
  options.merge_stderr = true;
  // Confine changes the options, so it has to come after they are filled in and before the process
  // starts.
  if (auto st = sandbox.Confine(rules, &options); !st) return "confine: " + st.error().Message();
  auto run = base::RunCaptured(std::move(options));
  return run ? run->out + run->err : "start: " + run.error().Message();
}

TEST(SandboxTest, LandlockGrantsNoRightsThroughALinkAmongTheEntries) {
  auto landlock = LandlockSandboxAt(LandlockAbi(), /*bubblewrap_for_hidden_inside=*/false);
  if (landlock == nullptr) GTEST_SKIP() << "no Landlock on this kernel";
  // A folder outside every writable one: beside the test (the build tree), not a temporary folder.
  auto cwd = base::AbsPath(".");
  ASSERT_TRUE(cwd);
  // Below a temporary folder the write through the link would be allowed by that folder's own
  // grant, and the test would prove nothing about the link.
  for (const std::string& t : SandboxTempDirs()) {
    if (*cwd == t || base::HasPrefix(*cwd, t + "/")) GTEST_SKIP() << "the test runs in a temporary folder";
  }
  // The process id keeps test runs going on at the same time in one folder apart.
  std::string outside = *cwd + "/sandbox-test-outside-" + std::to_string(::getpid());
  ASSERT_TRUE(base::MkdirAll(outside));
  testing::TempDir dir;
  const std::string ws = dir / "ws";
  // The hidden folder inside the workspace has it granted entry by entry; "x" leads outside.
  ASSERT_TRUE(base::MkdirAll(ws + "/.secret"));
  ASSERT_TRUE(base::MkdirAll(ws + "/real"));
  ASSERT_EQ(::symlink(outside.c_str(), (ws + "/x").c_str()), 0);
  SandboxRules rules;
  rules.workspace = rules.workspace_real = ws;
  rules.hidden = {ws + "/.secret"};
  // The semicolons let the shell go on after the refused write. "kept" then shows that ordinary
  // entries are still writable, and "ran" that the shell got to its end, so the refusal is not
  // just a command that failed to start.
  std::string out = RunConfined(*landlock, rules, ws, "echo a > x/escaped; echo b > real/kept; echo ran");
  EXPECT_NE(out.find("ran"), std::string::npos) << out;
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_NE(::access((outside + "/escaped").c_str(), F_OK), 0) << "the link passed the workspace's rights on";
  EXPECT_EQ(::access((ws + "/real/kept").c_str(), F_OK), 0) << out;
  (void)base::RemoveAll(outside);
}

TEST(SandboxTest, LandlockKeepsSignalsAndAbstractSocketsInsideFromAbi6) {
  if (LandlockAbi() == 0) GTEST_SKIP() << "no Landlock on this kernel";
  testing::TempDir dir;
  // A process of the same user outside the confinement, and an abstract socket it could reach.
  base::ProcessOptions sleeper;
  // Stands for a process that is not the shell's parent; it sleeps far longer than the test needs
  // and is killed at the end.
  sleeper.argv = {"sleep", "600"};
  auto victim = base::Process::Start(std::move(sleeper));
  ASSERT_TRUE(victim);
  const std::string name = "vyx-sandbox-test-" + std::to_string(::getpid());
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte, which the zeroed addr already supplies, so the name
  // is copied in one byte further on.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Abstract names are delimited by length, not by a terminator: for a name of 19 characters the
  // length is the offset of sun_path plus 20. Passing sizeof(addr) would make the trailing zeros
  // part of the name, and the client's connect would miss it.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(sock, 4), 0);
  // kill -0 delivers nothing and only tests whether signalling is permitted. Each "reached" word
  // is printed only after its attempt succeeded; in Python a failed connect raises before the
  // print. The shell leaves \0 as it is inside double quotes, and Python turns it into the zero
  // byte.
  const std::string command =
      "kill -0 $PPID && echo reached-parent; kill -0 " + std::to_string((*victim)->Pid()) +
      " && echo reached-other; python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); "
      "s.connect('\\0" + name + "'); print('reached-socket')\"; echo ran";
  SandboxRules rules;
  rules.workspace = rules.workspace_real = dir.path();
  // ABI 5 has no scoping: everything is reached (the fallback of older kernels).
  for (int abi : {5, LandlockAbi()}) {
    SCOPED_TRACE(abi);
    // A kernel below ABI 6 is not tried at its own level: with ABI 5 both rounds are skipped, with
    // ABI 7 the rounds for 5 and 7 both run.
    if (abi < 6 && abi == LandlockAbi()) continue;
    auto landlock = LandlockSandboxAt(abi, false);
    std::string out = RunConfined(*landlock, rules, dir.path(), command);
    EXPECT_NE(out.find("ran"), std::string::npos) << out;
    for (const char* reached : {"reached-parent", "reached-other", "reached-socket"}) {
      // Checks both directions: below ABI 6 each target must be reached, which proves that the
      // probes work, and from 6 on none may be.
      EXPECT_EQ(out.find(reached) != std::string::npos, abi < 6) << reached << ": " << out;
    }
  }
  ::close(sock);
  (*victim)->Signal(SIGKILL);
  (void)(*victim)->Wait();
  // GTEST_SKIP returns from the test, so it stands after the socket is closed and the sleeper is
  // killed and reaped.
  if (LandlockAbi() < 6) GTEST_SKIP() << "kernel Landlock ABI " << LandlockAbi() << " has no scoping (ABI 6)";
}

TEST(SandboxTest, DenialTextsPerBackend) {
  base::ExitStatus failed{1, 0};
  EXPECT_TRUE(NoSandbox()->IsDenial("touch: Operation not permitted", failed));
  // Death by SIGTRAP counts as a denial even without any output.
  EXPECT_TRUE(NoSandbox()->IsDenial("", base::ExitStatus{-1, SIGTRAP}));
  EXPECT_FALSE(NoSandbox()->IsDenial("Permission denied", failed));
  EXPECT_FALSE(NoSandbox()->Confines());
  // A backend that this machine does not offer is null, and its texts are then left unchecked.
  if (const Sandbox* l = LandlockSandbox()) {
    EXPECT_TRUE(l->IsDenial("sh: x: Permission denied", failed));
  }
  if (const Sandbox* b = BubblewrapSandbox()) {
    EXPECT_TRUE(b->IsDenial("sh: x: Read-only file system", failed));
  }
  // The notice has to be empty exactly when the system sandbox confines.
  EXPECT_EQ(SandboxNotice().empty(), SystemSandbox()->Confines());
  std::printf("landlock ABI %d; system sandbox: %s\n", LandlockAbi(), std::string(SystemSandbox()->Name()).c_str());
}

}  // namespace
}  // namespace vyx::tools
