/*
 * Checks URL parsing, its refusals, normalisation and Host header splitting, each through a table
 * of inputs and expected results. The failing input is printed with each mismatch, so a broken row
 * can be found without a debugger.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(UrlTest, TakesAbsoluteUrlsApart) {
  struct Case {
    std::string in, scheme, userinfo, host, port, path, query, fragment, host_port;
    int port_or;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http", "", "127.0.0.1", "8080", "", "", "", "127.0.0.1:8080", 8080},
      {"HTTPS://Example.COM/a%2Fb?x=1&y=2#top", "https", "", "Example.COM", "", "/a%2Fb", "x=1&y=2", "top",
       "Example.COM", 443},
      {"http://user:pw@host:1/", "http", "user:pw", "host", "1", "/", "", "", "host:1", 1},
      {"http://[::1]:7460/x", "http", "", "::1", "7460", "/x", "", "", "[::1]:7460", 7460},
      {"http://[fe80::1]", "http", "", "fe80::1", "", "", "", "", "[fe80::1]", 80},
      {"http://host:/p", "http", "", "host", "", "/p", "", "", "host", 80},
      {"ws://h?q", "ws", "", "h", "", "", "q", "", "h", 80},
      {"http://192.168.1.5:9000/", "http", "", "192.168.1.5", "9000", "/", "", "", "192.168.1.5:9000", 9000},
      {"x-app://thing", "x-app", "", "thing", "", "", "", "", "thing", 0},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.in);
    // ASSERT leaves the test at the first failed parse, because the lines below read the parsed
    // value.
    ASSERT_TRUE(url) << c.in << ": " << url.error().Message();
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->userinfo, c.userinfo) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
    EXPECT_EQ(url->path, c.path) << c.in;
    EXPECT_EQ(url->query, c.query) << c.in;
    EXPECT_EQ(url->fragment, c.fragment) << c.in;
    EXPECT_EQ(url->HostPort(), c.host_port) << c.in;
    EXPECT_EQ(url->PortOr(), c.port_or) << c.in;
  }
  // Parsing keeps the case of the host, and only the origin lowers it. The port stays and the path
  // is left out.
  EXPECT_EQ(ParseUrl("HTTP://A.Localhost:7460/x")->Origin(), "http://a.localhost:7460");
}

TEST(UrlTest, RefusesWhatIsNoAbsoluteUrl) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "missing protocol scheme"},
      {"127.0.0.1:8080", "first path segment in URL cannot contain colon"},
      {"/relative/path", "missing protocol scheme"},
      {"://host", "missing protocol scheme"},
      {"1http://host", "first path segment in URL cannot contain colon"},
      {"http:host", "missing host"},
      {"http://", "missing host"},
      {"http:///path", "missing host"},
      {"http://user@/p", "missing host"},
      {"http://ho st/", "invalid character in host name"},
      {"http://host\n/", "invalid character in host name"},
      {"http://[::1/", "missing ']' in host"},
      {"http://a]b/", "invalid character in host name"},
      {"http://host:80x/", "invalid port \":80x\" after host"},
      {"http://host:65536/", "invalid port \":65536\" after host"},
      {"http://a:1:2/", "invalid port"},
      {"null", "missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.in);
    ASSERT_FALSE(url) << c.in;
    // Only the reason is searched for, as the message also holds the quoted URL.
    EXPECT_NE(url.error().Message().find(c.want), std::string::npos) << c.in << ": " << url.error().Message();
  }
  // The error never shows a password or a secret of the query.
  auto url = ParseUrl("http://me:secret@ho st/?token=abc");
  // The space in the host forces an error whose text could hold both the password and the token
  // value.
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Message().find("secret"), std::string::npos) << url.error().Message();
  EXPECT_EQ(url.error().Message().find("abc"), std::string::npos) << url.error().Message();
}

// Covers both directions of escape handling: "%6D" is decoded because "m" is unreserved, while
// "%2f" stays an escape and only gains upper-case digits.
TEST(UrlTest, PathsAndQueriesAsRfc3986NormalisesThem) {
  struct Case {
    std::string in, want;
  };
  const Case paths[] = {
      {"", ""},
      {"/", "/"},
      {"/mcp", "/mcp"},
      {"/x/../mcp", "/mcp"},
      {"/./a/./b/../c", "/a/c"},
      {"/../../mcp", "/mcp"},
      {"/%6Dcp", "/mcp"},
      {"/%7e%2D%2e%5F", "/~-._"},
      {"/a%2fb%3a", "/a%2Fb%3A"},
      {"/a%2", "/a%2"},
      {"//mcp", "/mcp"},
      {"/a//b/", "/a/b/"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
  };
  for (const auto& c : paths) EXPECT_EQ(NormalizedPath(c.in), c.want) << c.in;
  // Dot segments have a meaning only in paths, so "/../" in a query stays.
  EXPECT_EQ(NormalizedQuery("a=%41%2f&b=/../"), "a=A%2F&b=/../");
  // A port is a number, however many zeros lead it.
  auto url = ParseUrl("http://h:0000080/");
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(url->PortOr(), 80);
  // Zeros are stripped before the range test, so seven characters are not too long in themselves;
  // 65536 is refused as one above the limit.
  EXPECT_FALSE(ParseUrl("http://h:0065536/"));
}

// Brackets come off an IPv6 address, and a bare "::1" is all host. A colon with nothing after it
// gives the same empty port as no colon.
TEST(UrlTest, SplitsHostHeaders) {
  struct Case {
    std::string in, host, port;
  };
  const Case cases[] = {
      {"127.0.0.1:7460", "127.0.0.1", "7460"}, {"localhost", "localhost", ""},
      {"[::1]:80", "::1", "80"},               {"[::1]", "::1", ""},
      {"x.localhost:", "x.localhost", ""},     {"", "", ""},
      {"::1", "::1", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    SplitHostHeader(c.in, &host, &port);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace base
