// Addresses fit to show: what may reach a warning, a log line or the model.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The URL with its user information ("user:pass@") removed and the values of query parameters
// named like secrets (token, key, secret, password, credential, ...) replaced by "REDACTED".
// Text without "://" comes back unchanged.
std::string RedactUrl(std::string_view url);

}  // namespace base
