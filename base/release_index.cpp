/*
 * Finds links by plain text search, not HTML parsing, so only kLink's exact spelling matches.
 */
#include "base/release_index.h"

namespace base::release {

std::vector<IndexLink> IndexLinks(std::string_view page) {
  static constexpr std::string_view kLink = "<a href=\"";
  std::vector<IndexLink> out;
  for (size_t pos = page.find(kLink); pos != std::string_view::npos; pos = page.find(kLink, pos + 1)) {
    size_t start = pos + kLink.size();
    size_t end = page.find('"', start);
    if (end == std::string_view::npos) break;
    // back() below is undefined on an empty string.
    if (end == start) continue;
    IndexLink link{std::string(page.substr(start, end - start)), false};
    if (link.name.back() == '/') {
      link.name.pop_back();
      link.is_dir = true;
    }
    // Tested after the slash is dropped: "../" arrives as "..", "/" as empty.
    if (link.name.empty() || link.name == ".." || link.name[0] == '?' || link.name[0] == '/') continue;
    out.push_back(std::move(link));
  }
  return out;
}

}  // namespace base::release
