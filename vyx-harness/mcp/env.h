// Environment and address hygiene for tool-server connections.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyx::mcp {

// The harness's own environment in order, less every entry whose name matches
// "(?i)(api[_-]?key|apikey|secret|token|password|passwd|credential)", then `extra` unfiltered.
// Entries without "=" or beginning with "=" are kept.
std::vector<std::string> StripSecretEnv(const std::vector<std::string>& extra);
// The same filter over a given environment (for tests and callers with their own base).
std::vector<std::string> StripSecretEnvFrom(const std::vector<std::string>& env,
                                            const std::vector<std::string>& extra);

// A URL fit to show in warnings and anything that reaches the model: user information
// ("user:pass@") removed, and the values of query parameters named like secrets replaced by
// "REDACTED". Text that does not look like a URL comes back unchanged.
std::string RedactUrl(std::string_view url);

}  // namespace vyx::mcp
