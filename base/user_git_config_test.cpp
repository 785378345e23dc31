/*
 * Runs UserGitConfiguration once with the real git binary against a throwaway home and
 * configuration folder, and checks the exact set of paths it returns. HOME and XDG_CONFIG_HOME are
 * pointed at those folders for the call and put back before the expectation, so a failure leaves
 * no changed environment to later tests.
 */
#include "base/user_git_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/fs.h"
#include "base/process.h"
#include "testing/files.h"

namespace base {
namespace {

using ::testutil::TempDir;

TEST(UserGitConfigurationTest, TheFilesGitReadsButNeverTheCredentialStore) {
  if (LookPath("git").value_or("").empty()) GTEST_SKIP() << "needs git";
  TempDir dir;
  // Each path comes back with its real path too. With the links in root resolved first the two are
  // equal, so each file is expected once.
  const std::string root = RealPathWalkUp(dir.path()).value_or(dir.path());
  const std::string home = root + "/home", conf = root + "/conf";
  // Files named for excludes and attributes that are a folder or the credential store's.
  testutil::WriteFile(home + "/.gitconfig",
                      "[core]\n\texcludesFile = ~/folder\n\tattributesFile = ~/.git-credentials\n"
                      "[credential]\n\thelper = store --file ~/.stored\n[include]\n\tpath = more.cfg\n");
  // Named by a relative path, so it is found only when joined to the folder of .gitconfig. Its
  // attributesFile is the store helper's file and must be dropped.
  testutil::WriteFile(home + "/more.cfg", "[core]\n\texcludesFile = ~/.ignored\n\tattributesFile = ~/.stored\n");
  for (const char* file : {"/.ignored", "/.git-credentials", "/.stored", "/folder/x"}) {
    testutil::WriteFile(home + file, "x");
  }
  for (const char* file : {"/git/config", "/git/ignore", "/git/credentials"}) testutil::WriteFile(conf + file, "");
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
    const char* value = std::getenv(name);
    // An unset variable is kept as nullopt, apart from an empty one, so that the loop below can
    // unset it again.
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", conf.c_str(), 1);
  std::vector<std::string> got = UserGitConfiguration();
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // A missing "attributes" may still be made; the store's files and a folder never come.
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(home + "/.gitconfig", conf + "/git/config", conf + "/git/ignore",
                                                   conf + "/git/attributes", home + "/more.cfg",
                                                   home + "/.ignored"));
}

}  // namespace
}  // namespace base
