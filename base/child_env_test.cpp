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

// One row per entry: whether a command may see it.
TEST(StripSecretEnv, SecretsByNameAndByValue) {
  struct Case {
    std::string entry;
    bool kept;
  } cases[] = {
      // Kept: what programs need, and names that only look alike.
      {"PATH=/usr/bin:/bin", true},
      {"HOME=/home/u", true},
      {"LANG=zh_CN.UTF-8", true},
      {"TERM=xterm-256color", true},
      {"GIT_AUTHOR_NAME=someone", true},
      {"XKB_DEFAULT_KEYMAP=us", true},
      {"XAUTHORITY=/run/user/1000/xauth", true},
      {"SSH_AUTH_SOCK=/tmp/ssh-x/agent.1", true},
      {"HTTP_PROXY=http://proxy.local:3128/", true},
      {"REPO_URL=https://github.com/o/r.git", true},
      {"CLONE=https://user@example.com/r.git", true},
      {"NOTE=http://host:8080/a@b", true},
      {"MODE=basic", true},
      {"PWD=/home/u/project", true},
      {"OLDPWD=/home/u", true},
      {"KEYTIMEOUT=1", true},
      {"TOKENIZERS_PARALLELISM=false", true},
      {"PGPASSFILE=/home/u/.pgpass", true},
      {"PGHOST=db.local", true},
      {"SSH_ASKPASS=/usr/bin/ksshaskpass", true},
      {"GIT_ASKPASS=/usr/lib/git-core/git-gui--askpass", true},
      {"PW_TEST_HTML_REPORT_OPEN=never", true},
      {"GPG_KEY_ID=0x1234ABCD5678EF90", true},
      {"PASSWORD_STORE_DIR=/home/u/.password-store", true},
      {"LESSKEY=/home/u/.less", true},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", true},
      {"LS_COLORS=rs=0:di=01;34:ln=01;36:*.tar=01;31", true},
      {"TZ=Asia/Shanghai", true},
      {"NOTE=see the authorization docs", true},
      {"PROMPT=eyJ is how a JWT begins", true},
      // Names.
      {"GITHUB_PAT=abc", false},
      {"NPM_AUTH=abc", false},
      {"HF_AUTH_HEADER=abc", false},
      {"SESSION_COOKIE=abc", false},
      {"SSH_PRIVATE_KEY=abc", false},
      {"DEPLOY_PRIVATEKEY=abc", false},
      {"MY_OPENAI_KEY=abc", false},
      {"AWS_ACCESS_KEY_ID=abc", false},
      {"AWS_SECRET_ACCESS_KEY=abc", false},
      {"Gitlab_Token=abc", false},
      {"MYSQL_PWD=abc", false},
      {"DB_PASS=abc", false},
      {"PASSPHRASE=abc", false},
      {"GPG_PASSPHRASE=abc", false},
      {"SSHPASS=abc", false},
      {"PGPASS=abc", false},
      {"ID_JWT=abc", false},
      {"SENTRY_DSN=https://abc@o1.ingest.sentry.io/1", false},
      {"SLACK_WEBHOOK_URL=https://hooks.slack.com/services/T0/B0/abc", false},
      {"DEPLOY_KEYS=abc", false},
      {"TF_VAR_db_pw=abc", false},
      {"TF_VAR_rootpw=abc", false},
      // Names beside the innocent ones above.
      {"GIT_ASKPASS_TOKEN=abc", false},
      {"SUDO_ASKPASS_PASSWORD=abc", false},
      {"PW_TEST_PASSWORD=abc", false},
      {"PW=abc", false},
      {"PW_DB=abc", false},
      {"GPG_KEY=abc", false},
      {"MY_API_KEY_ID=abc", false},
      {"PASSWORD_STORE_TOKEN=abc", false},
      {"PASSWORD=abc", false},
      // Values.
      {"DATABASE_URL=postgres://u:p@h/db", false},
      {"REDIS=redis://:hunter2@cache:6379", false},
      {"MIRROR=https://me:pw@mirror.local/simple", false},
      {"CERT=-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", false},
      {"HDR=Bearer abcdefgh12345", false},
      {"LLM=sk-proj-0123456789abcdefghij", false},
      {"GH=ghp_0123456789abcdefghijABCDEFGHIJ", false},
      {"GL=glpat-0123456789abcdefghij", false},
      {"SLACK=xoxb-12345678901-abcdef", false},
      {"AWS=AKIAIOSFODNN7EXAMPLE", false},
      {"AWS_TEMP=ASIAIOSFODNN7EXAMPLE", false},
      {"STORAGE_CONNECTION_STRING=DefaultEndpointsProtocol=https;AccountName=a;AccountKey=abc==;", false},
      {"SQL=Server=db;Database=app;User Id=u;Password=hunter2;", false},
      {"NPMRC=//registry.npmjs.org/:_authToken=abc123", false},
      {"PGP=-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQ\n", false},
      {"CURL_HEADERS=Accept: */*\nAuthorization: Bearer abcdefgh12345", false},
      {"HF=hf_abcdefghijklmnopqrstuvwxyz0123456789", false},
      {"GOOGLE=AIzaSyA-0123456789abcdefghijklmnopqrstu", false},
      {"TWINE=pypi-AgEIcHlwaS5vcmcCJDAwMDAwMDAw", false},
      {"STRIPE=rk_live_0123456789abcdef", false},
      {"SLACK_APP=xapp-1-A0123456789-abcdef", false},
      {"NPM=npm_abcdefghijklmnopqrstuvwxyz0123456789", false},
      {"ID=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", false},
  };
  for (const Case& c : cases) {
    auto out = StripSecretEnvFrom({c.entry}, {});
    EXPECT_EQ(out.size() == 1, c.kept) << c.entry;
  }
}

TEST(StripSecretEnv, AnExtraEntryReplacesTheInheritedOne) {
  auto out = StripSecretEnvFrom({"PATH=/bin", "HOME=/root", "LANG=C"}, {"HOME=/tmp/h"});
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/bin", "LANG=C", "HOME=/tmp/h"}));
}

}  // namespace
}  // namespace base
