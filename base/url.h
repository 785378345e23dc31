// Absolute URLs taken apart: scheme, user part, host, port, path, query and fragment. One parser
// for every caller that must look at a URL from outside (proxy targets, Origin headers, links of a
// peer) instead of each cutting text at "://" itself. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // "user:password" before "@", as written; "" when none
  std::string host;      // IPv6 addresses without brackets; as written (case kept)
  std::string port;      // decimal digits; "" when the URL names none
  std::string path;      // as written, still escaped ("" or beginning with "/")
  std::string query;     // after "?", without it, still escaped
  std::string fragment;  // after "#", without it

  // "host:port" ("[v6]:port"), or the host alone without a port; never the user part.
  std::string HostPort() const;
  // The port, or the scheme's usual one (80 for http and ws, 443 for https and wss); 0 when
  // neither is known.
  int PortOr() const;
  // scheme "://" host[:port]: the origin as the web sees it (lower-case host).
  std::string Origin() const;
};

// Parses an absolute URL "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Fails, with
// a text naming the reason and the URL without secrets, when the scheme is missing or malformed,
// "//" and a host do not follow, the host holds a space, control byte or stray bracket, or the
// port is not a number from 0 to 65535.
Result<Url> ParseUrl(std::string_view text);

// A path or query as RFC 3986 normalises it: escapes of unreserved characters (letters, digits,
// "-", ".", "_", "~") decoded, other escapes in upper case, and (for a path) "." and ".."
// segments resolved; empty segments ("//") are dropped too, which servers read as one.
std::string NormalizedPath(std::string_view path);
std::string NormalizedQuery(std::string_view query);

// Splits a Host header value ("name:port", "[v6]:port", "name") into host and port text; the
// port is "" when there is none. Brackets are removed from an IPv6 address.
void SplitHostHeader(std::string_view value, std::string* host, std::string* port);

}  // namespace base
