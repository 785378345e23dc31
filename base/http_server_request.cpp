// The text of a request: query, percent-decoding, raw fields, addresses, secrets.
#include "base/http_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

namespace base::http {

// Splits on '&' and '=' before decoding, so an encoded separator stays in its value: "a=1%262"
// gives a the value "1&2". Only the first '=' divides ("a=b=c" gives "b=c"), a pair without '='
// gets an empty value, and empty pairs are dropped.
Headers ParseQuery(std::string_view query) {
  Headers out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    out.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
  }
  // Stable, so repeated keys keep the order they were sent in and Query() finds the first one
  // sent.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::string PercentDecode(std::string_view text, bool plus_as_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: in "a%2F" i is 1 and i + 2 = 3 is below 4, so '/'
    // comes out. Otherwise the '%' is copied as it stands. Output is not decoded again: "%2541"
    // gives "%41".
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<HostPort> SplitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return Errf("address {}: missing ']' in address", addr);
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Errf("address {}: missing port in address", addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // The last colon ends the host, which may then hold no other: "::1:80" leaves "::1" and is
    // refused, so an IPv6 address needs its brackets.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Errf("address {}: missing port in address", addr);
    host = addr.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) {
      return Errf("address {}: too many colons in address", addr);
    }
    port = addr.substr(colon + 1);
  }
  // At most five digits reach stoi, so it cannot overflow or throw; 65536 gets through here and
  // fails the range check below.
  bool digits = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string_view::npos;
  int number = digits ? std::stoi(std::string(port)) : -1;
  if (number < 0 || number > 65535) return Errf("address {}: invalid port", addr);
  return HostPort{std::string(host), number};
}

// An absent name and an empty value look the same to the caller.
std::string ServerRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

std::string_view ServerRequest::RawPath() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

bool Server::BearerMatches(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (header.substr(0, kScheme.size()) != kScheme) return false;
  return SecretMatches(header.substr(kScheme.size()), token);
}

bool Server::SecretMatches(std::string_view value, std::string_view secret) {
  // Sizes are compared openly, contents in constant time, so the time taken does not tell how many
  // leading bytes matched. An empty secret matches nothing, not even an empty value.
  if (secret.empty() || value.size() != secret.size()) return false;
  return CRYPTO_memcmp(value.data(), secret.data(), secret.size()) == 0;
}

}  // namespace base::http
