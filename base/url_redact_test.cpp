/*
 * Checks which parts of a URL are masked and which survive.
 */
#include "base/url_redact.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(RedactUrl, RemovesCredentials) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://u:p@host:8443/mcp", "https://host:8443/mcp"},
      {"http://host/mcp?api_key=1&page=2#frag", "http://host/mcp?api_key=REDACTED&page=2#frag"},
      {"http://host/x?key=1&sig=2&Authorization=3&monkey=4", "http://host/x?key=REDACTED&sig=REDACTED&Authorization=REDACTED&monkey=4"},
      {"http://host", "http://host"},
      {"not a url", "not a url"},
      {"http://a@b@host?access_token=", "http://host?access_token=REDACTED"},
  };
  // The cases include a second "@" in the authority, a secret with an empty value, which is still
  // marked, and "monkey", which only contains "key" and keeps its value.
  for (const auto& tc : cases) EXPECT_EQ(RedactUrl(tc.in), tc.out) << tc.in;
}

}  // namespace
}  // namespace base
