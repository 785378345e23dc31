/*
 * Compares two addresses in one normal form and releases the stored secret only on a match.
 */
#include "vyx-harness/config/address_secret.h"

#include "base/text.h"

namespace vyx::config {

std::string NormalAddress(std::string_view url) {
  std::string out = base::TrimSpace(url);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string SecretFor(std::string_view stored_secret, std::string_view stored_address, std::string_view address) {
  // Two blank addresses also match, so the secret is returned then.
  if (NormalAddress(stored_address) != NormalAddress(address)) return "";
  return base::TrimSpace(stored_secret);
}

}  // namespace vyx::config
