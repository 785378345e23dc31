#include "vyx-harness/tools/sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "base/text.h"
#include "vyx-harness/tools/testing_util.h"

namespace vyx::tools {
namespace {

TEST(SandboxProfileTest, WritesConfinedAndReadsLimitedOnRequest) {
  testing::TempDir dir;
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
  // The hidden "home" is a link into "b"; "c" links into it; "d" is an ordinary link.
  ASSERT_EQ(::symlink((r + "/b/home").c_str(), (r + "/home").c_str()), 0);
  ASSERT_EQ(::symlink((r + "/b/home/x").c_str(), (r + "/c").c_str()), 0);
  ASSERT_EQ(::symlink((r + "/a").c_str(), (r + "/d").c_str()), 0);
  EXPECT_EQ(SandboxReadableBeneath(r, {r + "/home", r + "/missing"}),
            (std::vector<std::string>{r + "/a", r + "/b/other", r + "/d"}));

  std::vector<std::string> system = SandboxReadableBeneath("/", {"/Users", "/root", "/home"});
  EXPECT_THAT(system, ::testing::IsSupersetOf({"/etc", "/usr"}));
  for (const std::string& path : system) {
    EXPECT_FALSE(path == "/home" || path == "/root" || base::HasPrefix(path, "/home/")) << path;
  }
}

TEST(SandboxTest, DenialTextsPerBackend) {
  base::ExitStatus failed{1, 0};
  EXPECT_TRUE(NoSandbox()->IsDenial("touch: Operation not permitted", failed));
  EXPECT_TRUE(NoSandbox()->IsDenial("", base::ExitStatus{-1, SIGTRAP}));
  EXPECT_FALSE(NoSandbox()->IsDenial("Permission denied", failed));
  EXPECT_FALSE(NoSandbox()->Confines());
  if (const Sandbox* l = LandlockSandbox()) {
    EXPECT_TRUE(l->IsDenial("sh: x: Permission denied", failed));
  }
  if (const Sandbox* b = BubblewrapSandbox()) {
    EXPECT_TRUE(b->IsDenial("sh: x: Read-only file system", failed));
  }
  EXPECT_EQ(SandboxNotice().empty(), SystemSandbox()->Confines());
  std::printf("landlock ABI %d; system sandbox: %s\n", LandlockAbi(), std::string(SystemSandbox()->Name()).c_str());
}

}  // namespace
}  // namespace vyx::tools
