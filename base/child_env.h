// The environment of a child process that must not see our secrets (tool servers, the shell tool,
// the desktop's children): our own less every entry that reads like a secret, by its name or by its
// value. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Whether an environment entry's name reads like a secret's: it matches (case-insensitively)
// "api[_-]?key|apikey|secret|token|password|passwd|credential|cookie|private[_-]?key|access[_-]?key",
// or holds one of the words "KEY", "PAT", "AUTH" between underscores or at an end ("OPENAI_KEY",
// "GITHUB_PAT", "NPM_AUTH", but not "GIT_AUTHOR_NAME" or "KEYMAP"). The agent sockets
// SSH_AUTH_SOCK and GPG_AGENT_INFO are not secrets (they name a socket, not a key).
bool IsSecretEnvName(std::string_view name);
// Whether a value carries a credential: a URL with a password ("postgres://u:p@h/db"), a PEM
// private key, an HTTP authorization ("Bearer ...", "Basic ..."), or a token of a well-known shape
// ("sk-...", "ghp_...", "github_pat_...", "glpat-...", "xoxb-...", "AKIA...").
bool IsSecretEnvValue(std::string_view value);

// This process's environment in order, less every entry whose name (IsSecretEnvName) or value
// (IsSecretEnvValue) reads like a secret, then `extra` unfiltered. Entries without "=" or beginning
// with "=" are kept. Inherited entries whose name an extra entry sets are left out, so the extra
// value is the only one.
std::vector<std::string> StripSecretEnv(const std::vector<std::string>& extra);
// The same filter over a given environment (for tests and callers with their own base).
std::vector<std::string> StripSecretEnvFrom(const std::vector<std::string>& env,
                                            const std::vector<std::string>& extra);

}  // namespace base
