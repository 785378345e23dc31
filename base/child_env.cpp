#include "base/child_env.h"

#include <re2/re2.h>

#include <set>
#include <vector>

#include "base/process.h"

namespace base {
namespace {

const RE2& Compiled(const char* pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return *new RE2(pattern, opts);
}

const RE2& SecretName() {
  static const RE2& re = Compiled(
      "(?i)(api[_-]?key|apikey|secret|token|password|passwd|passphrase|credential|cookie|private[_-]?key|"
      "access[_-]?key|webhook|"
      // Words of a name: "DEPLOY_KEYS", "DB_PASS", "MYSQL_PWD", "TF_VAR_db_pw", "ID_JWT", "SENTRY_DSN".
      "(^|_)(keys?|pat|auth|pass|pwd|pw|jwt|dsn)(_|$)|"
      // Run together at the end: "SSHPASS", "PGPASS" (not "PGPASSFILE", a path), "ROOTPW".
      "pass$|pw$)");
  return re;
}

// Parts of innocent names that the rules above would take for a secret, and what they are read
// as: "TOKENIZERS_PARALLELISM", the askpass programs ("SSH_ASKPASS", "GIT_ASKPASS"), a test runner's
// prefix ("PW_TEST_HTML_REPORT_OPEN"), the password store's settings ("PASSWORD_STORE_DIR"), and a
// key's id ("GPG_KEY_ID", read as one word, so that "AWS_ACCESS_KEY_ID" stays an access key).
// What is left of a name must pass the rules on its own ("GIT_ASKPASS_TOKEN" is a secret).
struct InnocentPart {
  const RE2& part;
  const char* read_as;
};
const std::vector<InnocentPart>& InnocentParts() {
  static const auto* parts = new std::vector<InnocentPart>{
      {Compiled("(?i)tokeniz|askpass|^pw_test_|password_store"), ""},
      {Compiled("(?i)(^|_)key_id$"), "\\1keyid"},
  };
  return *parts;
}

const RE2& SecretValue() {
  static const RE2& re = Compiled(
      // A URL's user information with a password.
      "(?i:[a-z][a-z0-9+.-]*://[^/?#@\\s]*:[^/?#@\\s]*@)"
      // A private key (PEM or PGP), an authorization header or a header line of one.
      "|-----BEGIN [A-Z0-9 ]*PRIVATE KEY( BLOCK)?-----"
      "|^(?i:bearer|basic) [A-Za-z0-9._~+/=-]{8,}\\s*$"
      "|(?i:\\bauthorization\\s*:\\s*[^\\s])"
      // A key in a connection string ("…;AccountKey=…"), a credential line of an npm configuration.
      "|(?i:(^|;)\\s*(account ?key|shared ?access ?key|shared ?access ?signature|password|pwd)\\s*=\\s*[^;\\s])"
      "|(?i:(^|[\\s:])_(auth|authtoken|password)\\s*=\\s*[^\\s])"
      // A token of a well-known shape.
      "|(^|[^A-Za-z0-9])(sk-[A-Za-z0-9_-]{16,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|"
      "glpat-[A-Za-z0-9_-]{16,}|xox[abprs]-[A-Za-z0-9-]{10,}|xapp-[A-Za-z0-9-]{10,}|(AKIA|ASIA)[0-9A-Z]{16}|"
      "hf_[A-Za-z0-9]{30,}|AIza[0-9A-Za-z_-]{35}|pypi-[A-Za-z0-9_-]{16,}|npm_[A-Za-z0-9]{36}|"
      "[rs]k_(live|test)_[A-Za-z0-9]{10,}|eyJ[A-Za-z0-9_-]{4,}\\.eyJ[A-Za-z0-9_-]{4,}\\.)");
  return re;
}

// Names that match the rules above but hold no secret: the agent sockets commands need to reach
// the user's agents (git over ssh), and the shell's working folders.
bool IsInnocentName(std::string_view name) {
  return name == "SSH_AUTH_SOCK" || name == "GPG_AGENT_INFO" || name == "PWD" || name == "OLDPWD";
}

}  // namespace

bool IsSecretEnvName(std::string_view name) {
  if (IsInnocentName(name)) return false;
  std::string rest(name);
  for (const InnocentPart& p : InnocentParts()) RE2::GlobalReplace(&rest, p.part, p.read_as);
  return RE2::PartialMatch(rest, SecretName());
}

bool IsSecretEnvValue(std::string_view value) { return RE2::PartialMatch(value, SecretValue()); }

std::vector<std::string> StripSecretEnvFrom(const std::vector<std::string>& env,
                                            const std::vector<std::string>& extra) {
  // Extra entries replace inherited ones of the same name: with two, most programs would see the first.
  std::set<std::string> replaced;
  for (const auto& entry : extra) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) replaced.insert(entry.substr(0, eq));
  }
  std::vector<std::string> out;
  out.reserve(env.size() + extra.size());
  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0) {
      std::string_view name(entry.data(), eq);
      std::string_view value(entry.data() + eq + 1, entry.size() - eq - 1);
      if (replaced.count(std::string(name)) || IsSecretEnvName(name) || IsSecretEnvValue(value)) continue;
    }
    out.push_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<std::string> StripSecretEnv(const std::vector<std::string>& extra) {
  return StripSecretEnvFrom(Environ(), extra);
}

}  // namespace base
