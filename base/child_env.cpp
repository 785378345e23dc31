#include "base/child_env.h"

#include <re2/re2.h>

#include <set>

#include "base/process.h"

namespace base {
namespace {

const RE2& SecretName() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return new RE2("(?i)(api[_-]?key|apikey|secret|token|password|passwd|credential)", opts);
  }();
  return *re;
}

}  // namespace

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
    if (eq != std::string::npos && eq > 0 &&
        (replaced.count(entry.substr(0, eq)) || RE2::PartialMatch(entry.substr(0, eq), SecretName()))) {
      continue;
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
