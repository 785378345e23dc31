// The environment of a child process that must not see our secrets (tool servers, the shell tool,
// the desktop's children): our own less every entry whose name reads like a secret. Any thread.
#pragma once

#include <string>
#include <vector>

namespace base {

// This process's environment in order, less every entry whose name matches
// "(?i)(api[_-]?key|apikey|secret|token|password|passwd|credential)", then `extra` unfiltered.
// Entries without "=" or beginning with "=" are kept. Inherited entries whose name an extra entry
// sets are left out, so the extra value is the only one.
std::vector<std::string> StripSecretEnv(const std::vector<std::string>& extra);
// The same filter over a given environment (for tests and callers with their own base).
std::vector<std::string> StripSecretEnvFrom(const std::vector<std::string>& env,
                                            const std::vector<std::string>& extra);

}  // namespace base
