/*
 * Takes absolute URLs apart, puts them together again and brings paths and queries into one
 * comparable form. Parsing cuts the text from the outside in: scheme, then fragment, query and
 * path, then the user part, and what is left goes through the same host and port splitter that
 * serves Host headers. That splitter reports no errors, so the parser checks brackets, colons and
 * port digits around it. The methods of the parsed URL build on those checks.
 */
#include "base/url.h"

#include <cctype>
#include <vector>

#include "base/http_client.h"  // RedactUrl
#include "base/text.h"

namespace base {

namespace {

bool SchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// The text goes through the redactor before it is quoted, because a URL that fails to parse may
// still carry a password.
Error Fault(std::string_view text, std::string_view reason) {
  return Error(fmt::format("parse {}: {}", Quote(http::RedactUrl(text)), reason));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Escapes of unreserved characters decoded, the others' hex digits in upper case.
std::string NormalizedEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%2" at the end is copied as it stands.
    // The output is not scanned again: "%2541" stays "%2541" and does not become "A".
    int hi = i + 2 < text.size() && text[i] == '%' ? HexDigit(text[i + 1]) : -1;
    int lo = hi >= 0 ? HexDigit(text[i + 2]) : -1;
    if (lo < 0) {
      out.push_back(text[i]);
      continue;
    }
    auto c = static_cast<unsigned char>(hi * 16 + lo);
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
    i += 2;
  }
  return out;
}

}  // namespace

std::string NormalizedPath(std::string_view path) {
  std::vector<std::string> kept;
  bool trailing = false;  // the last segment names a folder ("/a/", "/a/.", "/a/..")
  // Escapes are decoded before the split, so "%2e%2e" counts as "..", while "%2F" stays escaped
  // and does not divide a segment.
  for (const std::string& segment : Split(NormalizedEscapes(path), "/")) {
    trailing = segment.empty() || segment == "." || segment == "..";
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../../mcp" gives "/mcp".
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
  }
  if (kept.empty()) return path.empty() ? "" : "/";
  return "/" + Join(kept, "/") + (trailing ? "/" : "");
}

std::string NormalizedQuery(std::string_view query) { return NormalizedEscapes(query); }

void SplitHostHeader(std::string_view value, std::string* host, std::string* port) {
  host->clear();
  port->clear();
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close != std::string_view::npos) {
      *host = value.substr(1, close - 1);
      std::string_view rest = value.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') *port = rest.substr(1);
      return;
    }
  }
  size_t colon = value.rfind(':');
  // Only a single colon separates a port. Bare "::1" has several, so all of it becomes the host.
  if (colon != std::string_view::npos && value.find(':') == colon) {
    *host = value.substr(0, colon);
    *port = value.substr(colon + 1);
    return;
  }
  *host = value;
}

Result<Url> ParseUrl(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Err(Fault(text, "missing protocol scheme"));
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(text[i], i == 0)) return Err(Fault(text, "first path segment in URL cannot contain colon"));
  }
  Url url;
  url.scheme = ToLowerAscii(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!HasPrefix(rest, "//")) return Err(Fault(text, "missing host"));
  rest.remove_prefix(2);

  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) url.path = rest.substr(slash);

  // The last "@" ends the user part, so in "a@b@host" the host is "host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  for (char c : authority) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return Err(Fault(text, "invalid character in host name"));
  }
  SplitHostHeader(authority, &url.host, &url.port);
  bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed && authority.find(']') == std::string_view::npos) {
    return Err(Fault(text, "missing ']' in host"));
  }
  if (!bracketed && url.host.find_first_of("[]") != std::string::npos) {
    return Err(Fault(text, "invalid character in host name"));
  }
  if (url.host.empty()) return Err(Fault(text, "missing host"));
  // With several colons and no brackets, as in "a:1:2", the splitter put everything into the host
  // and left the port empty. The port check below would miss that.
  if (!bracketed && authority.find(':') != authority.rfind(':')) {
    return Err(Fault(text, "invalid port"));
  }
  if (!url.port.empty()) {  // "host:" alone is allowed: the port is then the scheme's
    // Leading zeros change nothing: the port is a number.
    std::string_view number = url.port;
    while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
    // At most five digits keep std::stoi from throwing or overflowing. "0065536" shrinks to
    // "65536", passes here and fails the range test. The port field itself keeps its zeros.
    bool digits = number.size() <= 5 && number.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(std::string(number)) > 65535) {
      return Err(Fault(text, fmt::format("invalid port {} after host", Quote(":" + url.port))));
    }
  }
  return url;
}

std::string Url::HostPort() const {
  // A colon in the host marks an IPv6 address, as parsing refuses colons in a host without
  // brackets.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

int Url::PortOr() const {
  // Needs a port of digits, as parsing leaves it; std::stoi throws on text that does not begin
  // with a number.
  if (!port.empty()) return std::stoi(port);
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::string Url::Origin() const {
  Url lower = *this;
  lower.host = ToLowerAscii(host);
  return scheme + "://" + lower.HostPort();
}

}  // namespace base
