// The rule that keeps a stored key or token with its address: when an entry's address changes and
// no new secret comes with it, the stored one is dropped, never sent to the new address. Shared by
// the settings routes, the model page and the environment's address. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vyx::config {

// The stored secret (trimmed) when the stored address and the new one are the same (trimmed,
// trailing "/" ignored), else "".
std::string SecretFor(std::string_view stored_secret, std::string_view stored_address, std::string_view address);
// The address as SecretFor compares it: trimmed, without trailing "/".
std::string NormalAddress(std::string_view url);

}  // namespace vyx::config
