/*
 * Table tests for the two address checks behind the browser panel. The first table compares the
 * exact error text, so it pins both the verdict and the scheme as it was parsed; the second pins
 * when a current address counts as having reached its target. Both functions are pure, so the rows
 * need no set-up and their order does not matter.
 */
#include "tavlo/plugins/console/navurl.h"

#include <gtest/gtest.h>

namespace tavlo::console {
namespace {

TEST(CheckNavURL, Table) {
  // Trimming comes before the control-character check, so a trailing "\n" is allowed while \x01
  // inside the address is not. That literal is written in two pieces because the hex escape would
  // otherwise take the "b" as another digit.
  struct Case {
    std::string url, error;  // "" = allowed
  } cases[] = {
      {"http://localhost:5173", ""},
      {" https://example.com/a?b#c \n", ""},
      {"HTTPS://EXAMPLE.COM/", ""},  // the scheme in any case
      // Anything but a web address would read files or run script in the panel.
      {"file:///home/u/.vyx/settings.json", "不支持的协议 \"file\"(允许 http/https)"},
      {" FILE://localhost/etc/passwd", "不支持的协议 \"file\"(允许 http/https)"},
      {"data:text/html,<p>x", "不支持的协议 \"data\"(允许 http/https)"},
      {"about:blank", "不支持的协议 \"about\"(允许 http/https)"},
      {"blob:http://localhost/1", "不支持的协议 \"blob\"(允许 http/https)"},
      {"view-source:http://localhost/", "不支持的协议 \"view-source\"(允许 http/https)"},
      {"app://localhost/index.html", "不支持的协议 \"app\"(允许 http/https)"},
      {"webkit-pdfjs-viewer://pdfjs/web/viewer.html", "不支持的协议 \"webkit-pdfjs-viewer\"(允许 http/https)"},
      // The grammar reads a host before a colon as the scheme.
      {"localhost:5173", "不支持的协议 \"localhost\"(允许 http/https)"},
      {"ftp://example.com/f", "不支持的协议 \"ftp\"(允许 http/https)"},
      {"JavaScript:alert(1)", "不支持的协议 \"javascript\"(允许 http/https)"},
      {"example.com/a", "非法 URL \"example.com/a\"(需含协议,如 http://localhost:5173)"},
      {"", "非法 URL \"\"(需含协议,如 http://localhost:5173)"},
      {":5173", "非法 URL \":5173\"(需含协议,如 http://localhost:5173)"},
      {"http://a\x01" "b", "非法 URL \"http://a\\x01b\"(需含协议,如 http://localhost:5173)"},
  };
  for (const Case& c : cases) {
    base::Status st = CheckNavURL(c.url);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.url;
  }
}

TEST(SameNavTarget, Table) {
  struct Case {
    std::string current, target;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8000/login?next=/", "http://127.0.0.1:8000/", true},  // a redirect deeper
      {"https://example.com/", "http://example.com", true},
      {"http://example.com/a#top", "http://example.com/a?x=1", true},
      {"http://example.com/a/b/", "http://example.com/a", true},
      {"http://example.community/", "http://example.com", false},
      {"http://example.com/ab", "http://example.com/a", false},
      {"about:blank", "http://example.com/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameNavTarget(c.current, c.target), c.same) << c.current << " " << c.target;
}

}  // namespace
}  // namespace tavlo::console
