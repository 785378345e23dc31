#include "base/child_env.h"

#include <re2/re2.h>

#include <set>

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
      "(?i)(api[_-]?key|apikey|secret|token|password|passwd|credential|cookie|private[_-]?key|access[_-]?key|"
      "(^|_)(key|pat|auth)(_|$))");
  return re;
}

const RE2& SecretValue() {
  static const RE2& re = Compiled(
      // A URL's user information with a password.
      "(?i:[a-z][a-z0-9+.-]*://[^/?#@\\s]*:[^/?#@\\s]*@)"
      // A private key, an authorization header, a token of a well-known shape.
      "|-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----"
      "|^(?i:bearer|basic) [A-Za-z0-9._~+/=-]{8,}\\s*$"
      "|(^|[^A-Za-z0-9])(sk-[A-Za-z0-9_-]{16,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|"
      "glpat-[A-Za-z0-9_-]{16,}|xox[abprs]-[A-Za-z0-9-]{10,}|AKIA[0-9A-Z]{16})");
  return re;
}

// Names that match the rules above but name a socket, not a secret: commands need them to reach
// the user's agents (git over ssh).
bool IsAgentSocket(std::string_view name) { return name == "SSH_AUTH_SOCK" || name == "GPG_AGENT_INFO"; }

}  // namespace

bool IsSecretEnvName(std::string_view name) {
  return !IsAgentSocket(name) && RE2::PartialMatch(name, SecretName());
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
