/*
 * Copies a URL while leaving out its user part and masking the values of query parameters with
 * secret-sounding names. It works on plain text without a full parse, so malformed URLs are
 * handled too. Path, parameter names, their order and the fragment after a query are kept.
 */
#include "base/url_redact.h"

#include <re2/re2.h>

#include "base/text.h"

namespace base {
namespace {

const RE2& SecretParam() {
  // Compiled once and never freed, so it stays usable while other statics are destroyed at exit.
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return new RE2("(?i)(api[_-]?key|apikey|secret|token|password|passwd|credential|^key$|^sig(nature)?$|^auth)", opts);
  }();
  return *re;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  // An "@" after the first "/", "?" or "#" is not part of the authority and stays.
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string out(url.substr(0, auth_start));
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out += authority;

  std::string_view rest = url.substr(auth_end);
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return out + std::string(rest);
  out += rest.substr(0, q + 1);
  std::string_view query = rest.substr(q + 1);
  std::string_view fragment;
  if (size_t h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  bool first = true;
  for (const auto& pair : Split(query, "&")) {
    if (!first) out += '&';
    first = false;
    size_t eq = pair.find('=');
    // The name is searched, not matched whole: "access_token" is caught by "token", but "monkey"
    // is not, as "key" must stand alone.
    if (eq != std::string::npos && RE2::PartialMatch(pair.substr(0, eq), SecretParam())) {
      out += pair.substr(0, eq + 1) + "REDACTED";
    } else {
      out += pair;
    }
  }
  return out + std::string(fragment);
}

}  // namespace base
