/*
 * Runs the executable search against a temporary tree, with HOME and PATH pointed into it, and
 * then checks the environment built for a child process. Both tests work by changing variables of
 * the test process itself. The search test depends on its order, since each resolve call sees the
 * files made before it.
 */
#include "tavlo/pkg/vyxhserver/resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "tavlo/pkg/vyxhserver/child_env.h"
#include "testing/files.h"

namespace tavlo::vyxhserver {
namespace {

TEST(ResolveTest, CandidatesAndLookup) {
  testutil::TempDir tmp("resolve");
  const std::string& dir = tmp.path();
  ASSERT_TRUE(base::MkdirAll(dir + "/home/bin"));
  ASSERT_TRUE(base::MkdirAll(dir + "/path/vyxh-dir"));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/path/vyxh", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/plain", "", 0644));
  const char* old_path = std::getenv("PATH");
  const char* old_home = std::getenv("HOME");
  // Copied before the first setenv, because the pointers from getenv may stop being valid once the
  // variables change.
  std::string keep_path = old_path ? old_path : "", keep_home = old_home ? old_home : "";
  ::setenv("HOME", (dir + "/home").c_str(), 1);
  ::setenv("PATH", (dir + "/path").c_str(), 1);

  auto c = VyxhCandidates("/opt/x/vyxh");
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[0], "/opt/x/vyxh");
  EXPECT_TRUE(c[1].ends_with("/vyxh"));  // beside this test program
  EXPECT_EQ(c[2], dir + "/home/bin/vyxh");
  EXPECT_EQ(std::vector<std::string>(c.begin() + 3, c.end()),
            (std::vector<std::string>{"/opt/homebrew/bin/vyxh", "/usr/local/bin/vyxh", "/usr/bin/vyxh", "vyxh"}));
  // Without a configured value the list loses just its first entry, so 7 becomes 6.
  EXPECT_EQ(VyxhCandidates("").size(), 6u);

  EXPECT_EQ(Lookup(""), "");
  EXPECT_EQ(Lookup("vyxh"), dir + "/path/vyxh");  // a bare name goes through PATH
  EXPECT_EQ(Lookup(dir + "/plain"), "");          // no execute bit
  EXPECT_EQ(Lookup(dir + "/path/vyxh-dir"), "");  // a folder
  EXPECT_EQ(Lookup(dir + "/path/../path/vyxh"), dir + "/path/../path/vyxh");  // as written
  // A configured path that does not exist falls through to the next candidates.
  EXPECT_EQ(ResolveVyxhBin(dir + "/missing"), dir + "/path/vyxh");
  // The file in home/bin is made only now: the resolve call above had to fall through to PATH,
  // while the next one finds this file first, as the bare name is the last candidate.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/home/bin/vyxh", "#!/bin/sh\n", 0700));
  EXPECT_EQ(ResolveVyxhBin(dir + "/missing"), dir + "/home/bin/vyxh");
  // The configured value is itself a bare name here, so PATH is searched first and wins over
  // home/bin.
  EXPECT_EQ(ResolveVyxhBin("vyxh"), dir + "/path/vyxh");

  ::setenv("PATH", keep_path.c_str(), 1);
  ::setenv("HOME", keep_home.c_str(), 1);
}

TEST(ChildEnvTest, FiltersAndForces) {
  ::setenv("tavlo_x", "1", 1);
  ::setenv("TAVLO_CONSOLE_TOKEN", "secret", 1);
  ::setenv("Sso_Cookie", "c", 1);
  ::setenv("VYX_SERVER_ACCESS_LOG", "on", 1);
  ::setenv("KEEP_ME", "yes", 1);
  // KEEP_ME is set in the process and again in the extra entries, so the checks below can tell
  // which value remains.
  auto env = VyxhChildEnv("/h", {"EXTRA=1", "KEEP_ME=later"});
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  EXPECT_EQ(count("tavlo_x="), 0);
  EXPECT_EQ(count("TAVLO_"), 0);
  EXPECT_EQ(count("Sso_"), 0);
  // Together the two counts show that the inherited "on" was replaced by "off", not joined by a
  // second entry.
  EXPECT_EQ(count("VYX_SERVER_ACCESS_LOG="), 1);
  EXPECT_EQ(count("VYX_SERVER_ACCESS_LOG=off"), 1);
  EXPECT_EQ(count("VYX_HOME=/h"), 1);
  EXPECT_EQ(count("KEEP_ME="), 1);
  EXPECT_EQ(count("KEEP_ME=later"), 1);
  EXPECT_EQ(std::vector<std::string>(env.end() - 2, env.end()), (std::vector<std::string>{"EXTRA=1", "KEEP_ME=later"}))
      << "the extra entries come last";
  for (const char* n : {"tavlo_x", "TAVLO_CONSOLE_TOKEN", "Sso_Cookie", "VYX_SERVER_ACCESS_LOG", "KEEP_ME"}) ::unsetenv(n);
}

}  // namespace
}  // namespace tavlo::vyxhserver
