/*
 * Checks the link filter on one crafted page, and that both release trees are the download host
 * plus a fixed path.
 */
#include "base/release_index.h"

#include <gtest/gtest.h>

namespace base::release {
namespace {

TEST(IndexLinks, SkipsNavigationLinksAndKeepsTheRestAsWritten) {
  const std::string page =
      "<pre><a href=\"../\">../</a>\n<a href=\"?C=N;O=D\">Name</a>\n<a href=\"/vyx-harness/\">top</a>\n"
      "<a href=\"v1.2.0/\">v1.2.0/</a>\n<a href=\"notes.txt\">notes</a>\n<a href=\"a%20b\">x</a>\n"
      "<a href=\"\">empty</a><a href=\"/\">root</a><a href=\"notes.txt\">again</a><a href=\"cut";
  auto links = IndexLinks(page);
  // Of ten links, five are skipped and the last, unclosed, ends the scan; ASSERT stops a mismatch
  // before the indexing below.
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0].name, "v1.2.0");
  EXPECT_TRUE(links[0].is_dir);
  EXPECT_EQ(links[1].name, "notes.txt");
  EXPECT_FALSE(links[1].is_dir);
  EXPECT_EQ(links[2].name, "a%20b");
  EXPECT_EQ(links[3].name, "notes.txt");
}

TEST(ReleaseTrees, SameHost) {
  // Read from the constant, so the test holds for whatever host the build sets.
  const std::string_view host = kDownloadHost;
  EXPECT_EQ(std::string_view(kHarnessBase).substr(0, host.size()), host);
  EXPECT_EQ(std::string_view(kHarnessBase).substr(host.size()), "/vyx-harness");
  EXPECT_EQ(std::string_view(kDesktopBase).substr(0, host.size()), host);
  EXPECT_EQ(std::string_view(kDesktopBase).substr(host.size()), "/tavlo");
}

}  // namespace
}  // namespace base::release
