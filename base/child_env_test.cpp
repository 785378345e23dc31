#include "base/child_env.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(StripSecretEnv, FiltersByNameOnly) {
  auto out = StripSecretEnvFrom({"PATH=/bin", "GITHUB_TOKEN=x", "NOEQUALS", "=secret=1", "X=api_key", "ApiKey=1",
                                 "PASSWD_FILE=/p", "CREDENTIALS=c", "api-key=2"},
                                {"A_SECRET=kept"});
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/bin", "NOEQUALS", "=secret=1", "X=api_key", "A_SECRET=kept"}));
}

TEST(StripSecretEnv, AnExtraEntryReplacesTheInheritedOne) {
  auto out = StripSecretEnvFrom({"PATH=/bin", "HOME=/root", "LANG=C"}, {"HOME=/tmp/h"});
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/bin", "LANG=C", "HOME=/tmp/h"}));
}

}  // namespace
}  // namespace base
