// The environment for a child process of a test or benchmark: the caller's, with chosen entries
// put in place of the caller's own.
#pragma once

#include <string>
#include <vector>

#include "base/process.h"

namespace testutil {

// The current environment with each "NAME=value" of `set` replacing every entry of that name. A
// child's lookup takes the first entry of a name, so appending alone would leave the caller's HOME,
// XDG_CONFIG_HOME or provider address in force.
inline std::vector<std::string> EnvironWith(const std::vector<std::string>& set) {
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
  std::vector<std::string> env;
  for (std::string& e : base::Environ()) {
    bool replaced = false;
    for (const std::string& s : set) replaced = replaced || name_of(s) == name_of(e);
    if (!replaced) env.push_back(std::move(e));
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

}  // namespace testutil
