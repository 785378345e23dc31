// The environment of a child process that must not see our secrets (tool servers, the shell tool,
// the desktop's children): our own less every entry that reads like a secret, by its name or by its
// value. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Whether an environment entry's name reads like a secret's: it contains (case-insensitively)
// "api[_-]?key", "apikey", "secret", "token" (not as "tokeniz…"), "password", "passwd", "passphrase",
// "credential", "cookie", "private[_-]?key", "access[_-]?key" or "webhook"; or holds one of the
// words KEY, KEYS, PAT, AUTH, PASS, PWD, PW, JWT, DSN between underscores or at an end
// ("OPENAI_KEY", "MYSQL_PWD", "SENTRY_DSN", but not "GIT_AUTHOR_NAME" or "KEYMAP"); or ends in
// "PASS" or "PW" ("SSHPASS", "PGPASS", but not "PGPASSFILE", which names a file). The agent sockets
// SSH_AUTH_SOCK and GPG_AGENT_INFO and the working folders PWD and OLDPWD are not secrets, nor are
// the askpass programs ("SSH_ASKPASS"), the test runner's "PW_TEST_" settings, a key's id
// ("GPG_KEY_ID", but "AWS_ACCESS_KEY_ID" is) and the password store's settings
// ("PASSWORD_STORE_DIR"), unless the rest of the name reads like a secret ("GIT_ASKPASS_TOKEN").
bool IsSecretEnvName(std::string_view name);
// Whether a value carries a credential: a URL with a password ("postgres://u:p@h/db"), a PEM or PGP
// private key, an HTTP authorization ("Bearer ...", "Basic ...", or an "Authorization:" line), a key
// or password of a connection string ("…;AccountKey=…", "…;Password=…"), an npm credential line
// ("…:_authToken=…"), or a token of a well-known shape ("sk-...", "ghp_...", "github_pat_...",
// "glpat-...", "xoxb-...", "xapp-...", "AKIA...", "ASIA...", "hf_...", "AIza...", "pypi-...",
// "npm_...", "sk_live_..."/"rk_live_...", a JWT "eyJ….eyJ….").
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
